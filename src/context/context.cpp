#include "context/context.hpp"

#include <unistd.h>

#include <filesystem>

#include "core/log.hpp"

namespace orbitane::context {
namespace {

std::filesystem::path exe_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : p.parent_path();
}

}  // namespace

std::shared_ptr<const EmbeddedAssets> embedded_assets() { return compiled_assets(); }

shell::AppConfig build_context(std::shared_ptr<const EmbeddedAssets> assets) {
  shell::AppConfig c;
  c.identifier = std::string(kIdentifier);
  c.product_name = std::string(kProductName);
  c.windows = {
      {.label = "main", .url = "index.html", .title = "Orbitane", .width = 760, .height = 549, .visible = false},
      {.label = "tray", .url = "tray.html", .title = "Orbitane", .width = 260, .height = 430, .visible = false},
  };
  c.deep_link_schemes = {"orbitane"};
  c.resource_dir = exe_dir() / "resources";
  c.default_icon = c.resource_dir / "icons" / "icon.png";
  if (assets) {
    for (auto path : global_api_script_paths()) {
      auto script = assets->get(path);
      if (script.status == shell::AssetLookup::Status::found) {
        c.init_scripts.push_back(std::move(script.bytes));
      } else if (script.status == shell::AssetLookup::Status::damaged) {
        log::error(fmt::format("[Assets] global API script {} is damaged: {}", path, script.error));
      }
    }
  }
  c.assets = std::move(assets);
  return c;
}

}  // namespace orbitane::context
