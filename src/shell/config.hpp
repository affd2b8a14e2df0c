#pragma once
// What the application context tells the shell: identity, windows to create at start-up, deep-link
// schemes, the default window icon and the page assets.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "shell/assets.hpp"

namespace orbitane::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // page of the interface, e.g. "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  bool visible = true;  // shown when created
  bool create_at_startup = true;
  // How the window looks and behaves; the desktop backend applies them, browser mode keeps them.
  bool decorations = true;  // frame and title bar
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool centered = false;
  bool maximizable = true, minimizable = true, closable = true;
  bool maximized = false, fullscreen = false;
  bool focus = true, focusable = true;  // takes focus when shown; can be focused
  bool drag_drop = true;                // native file drop handling
  bool content_protected = false, visible_on_all_workspaces = false, always_on_bottom = false;
  bool link_previews = true;
  bool zoom_hotkeys = false, browser_extensions = false, incognito = false;
};

// The program's package record.
struct PackageInfo {
  std::string name;
  std::string version;  // as written, "1.1.4"
  unsigned major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string identifier;    // bundle identifier; names the application data folder
  std::string product_name;
  std::vector<WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;
  std::filesystem::path default_icon;  // default window icon (also the tray icon)
  std::filesystem::path resource_dir;  // the application's resource folder
  std::shared_ptr<const AssetSource> assets;  // the pages, scripts, styles and images served
  std::vector<std::string> init_scripts;      // run first in every page, in this order
  std::optional<std::filesystem::path> pages_dir;  // serve pages from this folder instead
  std::string version;                             // the program's version, "1.1.4"
  PackageInfo package;
  std::optional<std::string> content_security_policy;  // none: the shell adds no policy to pages
  // Assets served with a Content-Security-Policy of their own, by URL path ("/x/worker.js"): a
  // worker started from such a file is bound by that policy, not by its page's. The page source's
  // "/__policy.json" adds the pages' own (for paths not given here).
  std::map<std::string, std::string, std::less<>> asset_policies;
  std::string asset_protocol_scope = "**";              // what pages may load by path
  Json plugin_config = Json::object();                  // per plug-in, e.g. {"deep-link": {...}}
  std::string default_window_icon;                      // 32 x 32 RGBA pixels, 4,096 bytes
};

// A plug-in as registered with the builder: its kind and the configuration it was given.
struct PluginSpec {
  std::string kind;
  Json config = Json::object();
};

}  // namespace orbitane::shell
