/*
 * Hands the command line to bin_main, whose result becomes the exit status.
 */
#include "app/main.hpp"

int main(int argc, char** argv) { return orbitane::app::bin_main(argc, argv); }
