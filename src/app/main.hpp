#pragma once

namespace orbitane::app {

// The executable's main function: calls run() and nothing else.
int bin_main(int argc, char** argv);

}  // namespace orbitane::app
