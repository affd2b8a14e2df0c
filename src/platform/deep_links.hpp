#pragma once
// URL schemes handled by a program: once registered, opening "<scheme>://..." anywhere on the
// desktop starts the program with the whole URL as a command-line argument.
#include <string>

#include "core/result.hpp"
#include "platform/sim_recorder.hpp"

namespace orbitane::platform {

struct DeepLinkHandler {
  std::string scheme;    // letters, digits, "+", "-", "."; begins with a letter
  std::string app_id;    // names the registration (a reverse-domain identifier)
  std::string app_name;
  std::string program;   // absolute path of the program to start
};

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // Registers the handler for the current user, replacing an earlier one for the scheme; in
  // effect when the call returns. Error: an invalid scheme or program, or the registration could
  // not be stored. Thread-safe.
  virtual Status register_scheme(const DeepLinkHandler& handler) = 0;
};

// An application entry "applications/<app_id>.<scheme>-handler.desktop" below $XDG_DATA_HOME for
// the media type "x-scheme-handler/<scheme>", made the user's default in mimeapps.list, then the
// desktop database of that folder is refreshed.
class LinuxDeepLinks final : public DeepLinks {
 public:
  Status register_scheme(const DeepLinkHandler& handler) override;
};

// Records "register_scheme <scheme> <program>"; failure by "register_scheme", target the scheme.
class SimDeepLinks final : public DeepLinks, public SimRecorder {
 public:
  Status register_scheme(const DeepLinkHandler& handler) override;
};

}  // namespace orbitane::platform
