#pragma once
// The application context: one read-only record built before any window exists — identity and
// version, the package record, the windows made at start-up, the security settings, the plug-in
// configuration, the default window icon, the page assets and the permission authority.
#include <memory>
#include <span>
#include <string_view>

#include "context/assets.hpp"
#include "context/authority.hpp"
#include "context/permissions.hpp"
#include "core/result.hpp"
#include "shell/config.hpp"

namespace orbitane::context {

inline constexpr std::string_view kIdentifier = "com.korv.orbitane";
inline constexpr std::string_view kProductName = "Orbitane";
inline constexpr std::string_view kVersion = "1.1.4";
// The script sandbox's worker and its policy: it may compile the script it is handed
// ('unsafe-eval'), and load, fetch, connect to or import nothing.
inline constexpr std::string_view kScriptSandboxPath = "/sandbox/script_worker.js";
inline constexpr std::string_view kScriptSandboxPolicy = "default-src 'none'; script-src 'unsafe-eval'";

struct AppContext {
  shell::AppConfig config;                     // what the shell is built from
  std::shared_ptr<const Authority> authority;  // grants and scopes of every call from a page
};

// The page assets compiled into the program.
std::shared_ptr<const EmbeddedAssets> embedded_assets();

// "1.1.4" → {1, 1, 4}; fails on anything that is not three dot-separated numbers.
Result<shell::PackageInfo> package_info(std::string_view version);

// Produces the application context from the assets and the application's commands (their
// names and the permission sets that list them). Runs once, on the context thread; fails only when
// a fixed value does not hold (then nothing may start).
// The assets are served to every window, and their global API scripts go first into every page.
Result<AppContext> build_context(std::shared_ptr<const EmbeddedAssets> assets, std::span<const AppCommand> commands = {},
                                 PathVars vars = default_path_vars());

}  // namespace orbitane::context
