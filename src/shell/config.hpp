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
};

// A plug-in as registered with the builder: its kind and the configuration it was given.
struct PluginSpec {
  std::string kind;
  Json config = Json::object();
};

}  // namespace orbitane::shell
