#pragma once
// Where the maker's account service answers: an address of the deployment (the build's
// placeholder, or "--account-service=URL"), which the pages ask for rather than know.
#include <string>

namespace orbitane::app {

struct AccountService {
  std::string base;  // "https://host[:port]" without a trailing "/"
};

}  // namespace orbitane::app
