// Which permission sets a window and page are granted, and the check built from them.
#include "context/permissions.hpp"

#include <gtest/gtest.h>

namespace orbitane::context {
namespace {

// The star stands for any run of characters, an empty one included, so "applet-*" takes "applet-"
// but not "applet", which lacks the dash. Matching is case-sensitive and covers the whole label:
// text before the prefix ("my-applet-x") or after a pattern without a star ("onboarding2") makes
// it fail.
TEST(Permissions, GlobMatchesWindowLabels) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  };
  // The pair "*-x" and "a-x-x" needs a matcher that can go back: ending the star at the first "-x"
  // leaves a second "-x" over, so the star has to be widened to "a-x".
  for (const auto& c : {Case{"*", "main", true}, Case{"*", "", true}, Case{"applet-*", "applet-", true},
                        Case{"applet-*", "applet-notes-2", true}, Case{"applet-*", "applet", false},
                        Case{"applet-*", "Applet-x", false}, Case{"applet-*", "my-applet-x", false},
                        Case{"onboarding", "onboarding", true}, Case{"onboarding", "onboarding2", false},
                        Case{"a*b*c", "axxbyyc", true}, Case{"a*b*c", "axxbyy", false}, Case{"*-x", "a-x-x", true}}) {
    EXPECT_EQ(glob_match(c.pattern, c.label), c.match) << c.pattern << " ~ " << c.label;
  }
}

// Window and page decide together: "applet-notes" holds every set on a local page, only the applet
// set on an asset page, and none elsewhere.
TEST(Permissions, CapabilitiesGrantSetsByWindowAndPage) {
  struct Case {
    std::string_view window;
    PageKind page;
    SetMask sets;
  };
  for (const auto& c : {
           Case{"main", PageKind::local, kAllSets},
           Case{"tray", PageKind::local, kAllSets},
           Case{"onboarding", PageKind::local, kAllSets},
           Case{"applet-notes", PageKind::local, kAllSets},
           Case{"applet-notes", PageKind::asset, static_cast<SetMask>(PermissionSet::applet)},
           Case{"main", PageKind::asset, kNoSets},
           Case{"onboarding", PageKind::asset, kNoSets},
           Case{"applet-notes", PageKind::other, kNoSets},
           Case{"main", PageKind::other, kNoSets},
       }) {
    EXPECT_EQ(granted_sets(c.window, c.page), c.sets) << c.window << " " << static_cast<int>(c.page);
  }
  EXPECT_TRUE(is_asset_origin("http://asset.localhost"));
  EXPECT_TRUE(is_asset_origin("asset://localhost"));
  EXPECT_TRUE(is_asset_origin("asset://anything"));
  // The http origin must match as a whole, so neither a longer host name nor the https scheme
  // passes, while the asset scheme is accepted with different hosts.
  EXPECT_FALSE(is_asset_origin("http://asset.localhost.example.com"));
  EXPECT_FALSE(is_asset_origin("https://asset.localhost"));
}

TEST(Permissions, CheckRefusesWhatNoGrantedSetLists) {
  // Unlisted commands get kNoSets, which shares no bit with any grant, so "unknown" is refused
  // even in main on a local page.
  auto sets_of = [](std::string_view name) -> SetMask {
    if (name == "write_applet_html") return PermissionSet::internal_app | PermissionSet::applet;
    if (name == "fs_crud_read") return static_cast<SetMask>(PermissionSet::internal_app);
    return kNoSets;
  };
  auto page_of = [](std::string_view origin) {
    return origin == "http://self" ? PageKind::local : is_asset_origin(origin) ? PageKind::asset : PageKind::other;
  };
  auto check = make_access_check(sets_of, page_of);
  auto verdict = [&](std::string command, std::string window, std::string origin) {
    return check(shell::Invoke{std::move(command), Json::object(), std::move(window), std::move(origin),
                               shell::Responder([](Result<Answer>) {})});
  };
  EXPECT_EQ(verdict("fs_crud_read", "main", "http://self"), std::nullopt);
  EXPECT_EQ(verdict("write_applet_html", "applet-a", "asset://localhost"), std::nullopt);
  // On an asset page "applet-a" holds the applet set alone, and this command is listed only under
  // internal_app, so the masks do not overlap.
  EXPECT_EQ(verdict("fs_crud_read", "applet-a", "asset://localhost"), "Command fs_crud_read not allowed by ACL");
  EXPECT_EQ(verdict("write_applet_html", "main", "asset://localhost"), "Command write_applet_html not allowed by ACL");
  EXPECT_EQ(verdict("unknown", "main", "http://self"), "Command unknown not allowed by ACL");
  EXPECT_EQ(verdict("fs_crud_read", "main", "https://example.com"), "Command fs_crud_read not allowed by ACL");
  EXPECT_EQ(permission_set_name(PermissionSet::onboarding), "allow-onboarding-environment-commands");
}

}  // namespace
}  // namespace orbitane::context
