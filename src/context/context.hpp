#pragma once
// The built-in application context: identity, the windows made at start-up, the deep-link
// scheme, the default icon and the embedded page assets.
#include <memory>
#include <string_view>

#include "shell/config.hpp"

namespace orbitane::context {

inline constexpr std::string_view kIdentifier = "com.korv.orbitane";
inline constexpr std::string_view kProductName = "Orbitane";

// The page assets compiled into the program.
std::shared_ptr<const shell::AssetTable> embedded_assets();

// Produces the application context from the asset table. Runs once, on the context thread.
shell::AppConfig build_context(std::shared_ptr<const shell::AssetTable> assets);

}  // namespace orbitane::context
