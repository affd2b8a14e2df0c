#pragma once
#include <memory>

#include "platform/deep_links.hpp"

namespace orbitane::platform {

// An application entry "applications/<app_id>.<scheme>-handler.desktop" below $XDG_DATA_HOME for
// the media type "x-scheme-handler/<scheme>", made the user's default in mimeapps.list, then the
// desktop database of that folder is refreshed.
class LinuxDeepLinks final : public DeepLinks {
 public:
  Status register_scheme(const DeepLinkHandler& handler) override;
};

std::shared_ptr<DeepLinks> make_linux_deep_links();

}  // namespace orbitane::platform
