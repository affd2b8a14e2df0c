/*
 * Registers the .kite file type for the current user. register_kite_file_type looks for the icon
 * file, then write_kite_file_type writes the registry keys, then the desktop's own entries, and
 * announces the change last, so that whoever reacts to the notice finds the finished entries. Both
 * the registry and the desktop entries get the same program path.
 */
#include "app/file_association.hpp"

#include "core/log.hpp"

namespace orbitane::app {
namespace {

using platform::Registry;
using platform::RegistryKey;

// Creates `sub` below `parent` and sets its default value when one is given; none when the key
// cannot be created (its own sub-keys are then skipped by the caller).
std::optional<RegistryKey> put_key(Registry& reg, const RegistryKey& parent, std::string_view sub,
                                   std::optional<std::string_view> value) {
  // Only a failed creation gives none. A default value that could not be set is ignored and the
  // key is still returned, so the caller goes on to its sub-keys.
  auto h = reg.create_key(parent.handle(), sub);
  if (!h) return std::nullopt;
  RegistryKey key(reg, *h);
  if (value) (void)reg.set_default_value(key.handle(), *value);
  return key;
}

}  // namespace

std::string strip_extended_prefix(std::string text) {
  // For example "\\?\C:\res\a.ico" becomes "C:\res\a.ico"; a text without the prefix comes back
  // unchanged.
  if (text.size() >= 4 && text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

std::string icon_value(std::string_view path) { return "\"" + std::string(path) + "\",0"; }

std::optional<std::string> kite_icon_resource(const std::filesystem::path& resource_dir) {
  if (resource_dir.empty()) return std::nullopt;
  auto p = resource_dir / kKiteIconFile;
  std::error_code ec;
  // The error_code form does not throw: a folder that cannot be read counts as having no icon, and
  // the program's icon is used.
  if (!std::filesystem::exists(p, ec)) return std::nullopt;
  return p.string();
}

void write_kite_file_type(platform::Platform& platform, const shell::AppConfig& config, const std::string& program,
                          const std::optional<std::string>& icon_resource) {
  const std::optional<std::string> icon_path =
      icon_resource ? std::optional(strip_extended_prefix(*icon_resource)) : std::nullopt;
  // Without an icon file the value points at the program itself, whose path is used as given, with
  // no prefix removed.
  const std::string icon = icon_value(icon_path ? *icon_path : program);
  Registry& reg = *platform.registry;
  // Without this key nothing else is attempted: the desktop entries and the change notice are
  // skipped as well.
  auto classes_h = reg.open_user_key("Software\\Classes", platform::RegistryAccess::write);
  if (!classes_h) {
    log::warn("[FileAssoc] 无法打开注册表 HKCU\\Software\\Classes（非致命）");
    return;
  }
  {
    // Every key is closed before the line below says the registration is done.
    RegistryKey classes(reg, *classes_h);
    (void)put_key(reg, classes, kKiteExtension, kKiteProgId);
    // The extension's default value names this key, which in turn holds the icon and the open
    // command; "%1" is quoted so that a package path with spaces arrives as one argument.
    if (auto progid = put_key(reg, classes, kKiteProgId, kKiteTypeName)) {
      (void)put_key(reg, *progid, "DefaultIcon", icon);
      (void)put_key(reg, *progid, "shell\\open\\command", "\"" + program + "\" \"%1\"");
    }
    if (auto applet = put_key(reg, classes, kAppletKey, std::nullopt)) (void)put_key(reg, *applet, "DefaultIcon", icon);
  }

  // The desktop's own file-type entries; like the keys above, one that cannot be written is skipped.
  (void)platform.desktop_entries->install_file_type({.app_id = config.identifier,
                                                      .app_name = config.product_name,
                                                      .program = program,
                                                      .mime_type = std::string(kKiteMimeType),
                                                      .extension = std::string(kKiteExtension),
                                                      .description = std::string(kKiteTypeName),
                                                      .icon = icon_path.value_or("")});
  platform.association_notifier->associations_changed();
  log::info(fmt::format("[FileAssoc] .kite 文件类型关联已注册 (图标: {})", icon));
}

void register_kite_file_type(const shell::AppConfig& config, platform::Platform& platform, const std::string& program) {
  write_kite_file_type(platform, config, program, kite_icon_resource(config.resource_dir));
}

}  // namespace orbitane::app
