#include "app/main.hpp"

namespace orbitane::app {

int bin_main(int, char**) { return 0; }

}  // namespace orbitane::app
