#pragma once
// The application's permission sets and the capabilities that grant them to windows and pages.
// Which commands a set lists comes from the command catalogue; this file knows the sets, who is
// granted which, and the check the shell runs before every call.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace orbitane::context {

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

// Where the calling page was served from: one of the application's own pages, the asset protocol
// (mini-app pages from disk), or anywhere else.
enum class PageKind : std::uint8_t { local, asset, other };

// True for the origins of the asset protocol: "http://asset.localhost" and the "asset:" scheme.
bool is_asset_origin(std::string_view origin);

struct Capability {
  std::string_view id;
  std::string_view window_pattern;  // glob over window labels; `*` matches any run of characters
  bool local_pages;
  bool asset_pages;
  SetMask grants;
};

inline constexpr std::array<Capability, 3> kCapabilities = {{
    {"applet-capability", "applet-*", true, true, static_cast<SetMask>(PermissionSet::applet)},
    {"all-windows-capability", "*", true, false, kAllSets},
    {"onboarding-capability", "onboarding", true, false, static_cast<SetMask>(PermissionSet::onboarding)},
}};

// Glob match of a window label: `*` matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view label);

// The permission sets the capabilities grant to a call from `window_label` on a page of `page`.
SetMask granted_sets(std::string_view window_label, PageKind page);

// "Command <name> not allowed by ACL".
std::string not_allowed_text(std::string_view command);

// The shell's access check: a call passes when a set that lists its command (`sets_of`, none for
// a name outside the catalogue) is granted to the calling window and page (`page_of` tells the
// kind of the calling origin). Both functions must be thread-safe.
shell::AccessCheck make_access_check(std::function<SetMask(std::string_view command)> sets_of,
                                     std::function<PageKind(std::string_view origin)> page_of);

}  // namespace orbitane::context
