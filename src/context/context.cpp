#include "context/context.hpp"

#include <unistd.h>

#include <filesystem>

namespace orbitane::context {
namespace {

std::filesystem::path exe_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : p.parent_path();
}

constexpr std::string_view kIndexPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Orbitane</title></head>
<body><h1>Orbitane</h1><p>The backend is running.</p></body></html>
)";

}  // namespace

std::shared_ptr<const shell::AssetTable> embedded_assets() {
  static const auto table = [] {
    auto t = std::make_shared<shell::AssetTable>();
    (*t)["index.html"] = {"text/html; charset=utf-8", std::string(kIndexPage)};
    (*t)["tray.html"] = {"text/html; charset=utf-8", std::string(kIndexPage)};
    return t;
  }();
  return table;
}

shell::AppConfig build_context(std::shared_ptr<const shell::AssetTable> assets) {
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
  c.assets = std::move(assets);
  return c;
}

}  // namespace orbitane::context
