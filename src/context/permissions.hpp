#pragma once
// The permission manifests: the application's own permission sets (which of its commands each
// lists comes from the command catalogue), the shell plug-ins' permissions with the scopes some
// of them carry, and the three capabilities that grant permissions to windows and pages.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orbitane::context {

// ---------------------------------------------------------------- the application's own sets

enum class PermissionSet : std::uint8_t {
  internal_app = 1 << 0,  // every command of the catalogue
  onboarding = 1 << 1,
  applet = 1 << 2,
  lifecycle = 1 << 3,
};

// A set of permission sets, one bit each.
using SetMask = std::uint8_t;
inline constexpr SetMask kNoSets = 0;
inline constexpr SetMask kAllSets = 0x0F;

constexpr SetMask operator|(PermissionSet a, PermissionSet b) {
  return static_cast<SetMask>(static_cast<SetMask>(a) | static_cast<SetMask>(b));
}
constexpr SetMask operator|(SetMask a, PermissionSet b) { return static_cast<SetMask>(a | static_cast<SetMask>(b)); }
constexpr bool contains(SetMask m, PermissionSet s) { return (m & static_cast<SetMask>(s)) != 0; }

inline constexpr std::array<PermissionSet, 4> kPermissionSets = {PermissionSet::internal_app, PermissionSet::onboarding,
                                                                 PermissionSet::applet, PermissionSet::lifecycle};

// "allow-internal-app-commands", "allow-onboarding-environment-commands",
// "allow-applet-custom-commands", "allow-app-lifecycle-commands".
std::string_view permission_set_name(PermissionSet set);

// The owner key of the application's own manifest.
inline constexpr std::string_view kAppManifest = "__app-acl__";

// One command of the application as the catalogue lists it: its name and the sets that list it.
struct AppCommand {
  std::string_view name;
  SetMask sets = kNoSets;
};

// ---------------------------------------------------------------- the shell plug-ins' manifests

// A permission of a plug-in (or of one of the shell's core areas): the commands it allows and,
// for some, the scope (a JSON list of allowed entries) its grants carry.
struct PluginPermission {
  std::string_view id;
  std::vector<std::string_view> commands;
  Json scope_allow;  // null: the permission carries no scope
};

// A named group of permissions ("default" of a plug-in, "core:default" of the shell).
struct PluginPermissionSet {
  std::string_view id;
  std::vector<std::string_view> members;  // "owner:permission" or a bare permission of the owner
};

struct PluginManifest {
  std::string_view owner;  // the plug-in or core area: "fs", "window", "core"
  std::vector<PluginPermission> permissions;
  std::vector<PluginPermissionSet> sets;
};

// The manifests of the shell's plug-ins and core areas, built once.
std::span<const PluginManifest> plugin_manifests();

// Every plug-in command key, "plugin:<owner>|<command>", in byte order.
std::vector<std::string> plugin_command_keys();

// The scopes that every call of a plug-in carries besides those of its grants ("fs", "opener").
// The fs plug-in's deny list holds the stores of secrets (keys, keyrings, password files, process
// environments and memory, the web views' own data), refused to every page whatever its grants.
struct GlobalScopeDef {
  std::string_view plugin;
  Json allow;
  Json deny = Json::array();
};
std::span<const GlobalScopeDef> global_scope_defs();

// ---------------------------------------------------------------- capabilities

struct Capability {
  std::string_view id;
  std::string_view window_pattern;   // glob over window labels; `*` matches any run of characters
  std::string_view webview_pattern;  // the same over webview labels
  bool local_pages;                  // the application's own pages
  std::vector<std::string_view> remote_urls;  // URL patterns of other pages admitted
  // Permissions granted: a bare identifier names one of the application's sets; "owner:id" a
  // permission or permission set of a plug-in manifest.
  std::vector<std::string_view> permissions;
};

// The three capabilities, in the order their entries are kept under a key: applet, all windows,
// onboarding.
std::span<const Capability> capabilities();

// "Command <key> not allowed by ACL".
std::string not_allowed_text(std::string_view key);

}  // namespace orbitane::context
