/*
 * Assembles the record the shell starts from: two window descriptions, identity and version,
 * security settings, drawn icon pixels and the authority made from the commands. build_context
 * fills it from top to bottom and returns an error at the first step that fails, so a caller gets
 * a complete record or none.
 */
#include "context/context.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "core/log.hpp"

namespace orbitane::context {
namespace {

// Follows the Linux link to the running binary, so resources are found beside it whatever
// directory it was started from. An unreadable link gives "." rather than an exception.
std::filesystem::path exe_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : p.parent_path();
}

// The default window icon: a filled disc on a transparent ground, 32 x 32 RGBA.
std::string default_icon_pixels() {
  constexpr int n = 32;
  std::string px(n * n * 4, '\0');
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Pixels run from 0 to 31, so the centre is 15.5. In row 15, x = 2 gives 182.25 + 0.25 =
      // 182.5, inside 196, while x = 1 gives 210.5 and keeps its zero alpha.
      const double dx = x - 15.5, dy = y - 15.5;
      if (dx * dx + dy * dy > 14.0 * 14.0) continue;
      char* p = px.data() + (y * n + x) * 4;
      p[0] = 0x3d, p[1] = 0x6a, p[2] = static_cast<char>(0xf2), p[3] = static_cast<char>(0xff);
    }
  }
  return px;
}

shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 760;
  w.height = 549;
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.resizable = false;
  w.centered = false;
  return w;
}

shell::WindowConfig tray_window() {
  // Starts from the main window's settings, so hidden, undecorated, transparent and fixed-size
  // carry over; a change there reaches this window too unless it is overridden below.
  shell::WindowConfig w = main_window();
  w.label = "tray";
  w.url = "tray.html";
  w.title = "Orbitane Tray";
  w.width = 260;
  w.height = 430;
  w.shadow = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  return w;
}

}  // namespace

std::shared_ptr<const EmbeddedAssets> embedded_assets() { return compiled_assets(); }

Result<shell::PackageInfo> package_info(std::string_view version) {
  shell::PackageInfo p;
  unsigned* parts[] = {&p.major, &p.minor, &p.patch};
  std::string_view rest = version;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    std::string_view num = rest.substr(0, i < 2 ? dot : std::string_view::npos);
    if ((i < 2 && dot == std::string_view::npos) || num.empty() || (num.size() > 1 && num[0] == '0'))
      return fail("version {} is not a semantic version", version);
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
    if (ec != std::errc() || end != num.data() + num.size()) return fail("version {} is not a semantic version", version);
    if (i < 2) rest.remove_prefix(dot + 1);
  }
  p.name = std::string(kProductName);
  p.version = std::string(version);
  p.authors = "you";
  p.description = "A desktop AI workbench";
  p.package_name = "orbitane";
  return p;
}

Result<AppContext> build_context(std::shared_ptr<const EmbeddedAssets> assets, std::span<const AppCommand> commands,
                                 PathVars vars) {
  AppContext ctx;
  shell::AppConfig& c = ctx.config;
  c.identifier = std::string(kIdentifier);
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.windows = {main_window(), tray_window()};
  c.content_security_policy = std::nullopt;
  c.asset_policies = {{std::string(kScriptSandboxPath), std::string(kScriptSandboxPolicy)}};
  c.asset_protocol_scope = "**";
  c.deep_link_schemes = {"orbitane"};
  c.plugin_config = {{"deep-link", {{"desktop", {{"schemes", c.deep_link_schemes}}}}}};
  c.resource_dir = exe_dir() / "resources";
  c.default_icon = c.resource_dir / "icons" / "icon.png";
  c.default_window_icon = default_icon_pixels();
  auto package = package_info(kVersion);
  if (!package) return std::unexpected(package.error());
  c.package = std::move(*package);
  auto authority = Authority::build(commands, std::move(vars));
  if (!authority) return fail("the permission authority cannot be built: {}", authority.error());
  ctx.authority = std::move(*authority);
  // Null assets are accepted and leave the script list empty. A damaged script is logged and a
  // missing one skipped; neither stops the build.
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
  // Moved last, because the loop above still reads through this pointer.
  c.assets = std::move(assets);
  return ctx;
}

}  // namespace orbitane::context
