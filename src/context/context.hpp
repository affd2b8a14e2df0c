#pragma once
// The built-in application context: identity, the windows made at start-up, the deep-link
// scheme, the default icon and the embedded page assets.
#include <memory>
#include <string_view>

#include "context/assets.hpp"
#include "shell/config.hpp"

namespace orbitane::context {

inline constexpr std::string_view kIdentifier = "com.korv.orbitane";
inline constexpr std::string_view kProductName = "Orbitane";

// The page assets compiled into the program.
std::shared_ptr<const EmbeddedAssets> embedded_assets();

// Produces the application context from the assets: they are served to every window, and their
// global API scripts go first into every page. Runs once, on the context thread.
shell::AppConfig build_context(std::shared_ptr<const EmbeddedAssets> assets);

}  // namespace orbitane::context
