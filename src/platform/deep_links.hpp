#pragma once
// URL schemes handled by a program: once registered, opening "<scheme>://..." anywhere on the
// desktop starts the program with the whole URL as a command-line argument.
#include <string>

#include "core/result.hpp"

namespace orbitane::platform {

struct DeepLinkHandler {
  std::string scheme;    // letters, digits, "+", "-", "."; begins with a letter
  std::string app_id;    // names the registration (a reverse-domain identifier)
  std::string app_name;
  std::string program;   // absolute path of the program to start
};

class DeepLinks {
 public:
  DeepLinks() = default;
  DeepLinks(const DeepLinks&) = delete;
  DeepLinks& operator=(const DeepLinks&) = delete;
  virtual ~DeepLinks() = default;

  // Registers the handler for the current user, replacing an earlier one for the scheme; in
  // effect when the call returns. Error: an invalid scheme, application id or program, or the
  // registration could not be stored (nothing half-registered is left in effect). Thread-safe.
  virtual Status register_scheme(const DeepLinkHandler& handler) = 0;
};

}  // namespace orbitane::platform
