/*
 * Parses the command line into run options and returns run()'s result.
 */
#include "app/main.hpp"

#include "app/run.hpp"

namespace orbitane::app {

int bin_main(int argc, char** argv) { return run(parse_run_options(argc, argv)); }

}  // namespace orbitane::app
