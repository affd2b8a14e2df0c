// The allowed-command table resolved from the capabilities and the catalogue, as a table: its
// counts, its telling rows, the order of its keys, and the check's verdicts by window and page.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/catalogue.hpp"
#include "app/plugin_catalogue.hpp"
#include "context/authority.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::app {
namespace {

using context::Authority;
using context::Caller;
using context::scope_bit;

// Builds the allowed-command table once from the application's own commands and tests it from two
// sides: as data, where totals, chosen rows and key order must match exactly, and as a judge,
// where a caller's window, webview and page must lead to the expected verdict and scopes. The
// tests share one read-only table, so they do not depend on each other's order. When a capability
// or the catalogue changes, the totals show that something moved and the chosen rows help to find
// which key it was.
class GrantTable : public ::testing::Test {
 protected:
  // The folder is static so that it outlives this function and the suite's teardown. If the build
  // fails, the assertion returns before auth_ is set and prints the build's own error.
  static void SetUpTestSuite() {
    static test::TempDir dir;
    const auto commands = app_commands();
    auto a = Authority::build(commands, {dir.path(), dir.path()});
    ASSERT_TRUE(a) << a.error();
    auth_ = *a;
  }
  static void TearDownTestSuite() { auth_.reset(); }

  // A key's entries as the table of telling rows writes them: "all -; all s10", "onb -",
  // "applet remote asset://**".
  static std::string entries(std::string_view key) {
    // Grants are joined in the order the table holds them, so a changed order or a repeated grant
    // changes the text. A key without grants gives an empty string.
    std::string out;
    for (const auto& g : auth_->grants(key)) {
      if (!out.empty()) out += "; ";
      // A name that is neither of the first two is written as "applet". The totals checked below
      // leave no room for a fourth capability: 324 + 16 + 18 = 358, the full entry count.
      out += g.capability == "all-windows-capability" ? "all"
             : g.capability == "onboarding-capability" ? "onb"
                                                       : "applet";
      if (g.remote) out += " remote " + g.remote->text();
      // Scope id 0 means that the grant carries no scope and is written as a dash; id 10 gives
      // "s10".
      out += g.scope_id ? " s" + std::to_string(g.scope_id) : std::string(" -");
    }
    return out;
  }

  static inline std::shared_ptr<const Authority> auth_;
};

TEST_F(GrantTable, HoldsEveryKeyAndEntry) {
  EXPECT_EQ(auth_->key_count(), 301u);
  EXPECT_EQ(auth_->entry_count(), 358u);
  std::map<std::string_view, int> per_capability;
  std::size_t plugin_keys = 0;
  for (auto key : auth_->keys()) {
    for (const auto& g : auth_->grants(key)) {
      ++per_capability[g.capability];
      EXPECT_EQ(g.window_pattern, g.webview_pattern) << key;
    }
    if (key.starts_with("plugin:")) ++plugin_keys;
  }
  EXPECT_EQ(plugin_keys, 179u);
  EXPECT_EQ(per_capability["all-windows-capability"], 324);
  // Four commands with four applet entries each make 16. The 18 onboarding entries are spread over
  // 18 keys, one for each.
  EXPECT_EQ(per_capability["applet-capability"], 16);
  EXPECT_EQ(per_capability["onboarding-capability"], 18);
  // A catalogue command without a grant would be refused in every window, so a new command needs a
  // capability entry as well as its catalogue row.
  for (const auto& c : catalogue()) EXPECT_FALSE(auth_->grants(c.name).empty()) << c.name;
  const auto keys = auth_->keys();
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  // The plug-in keys sort between the last command before "plugin:" and the first after it.
  auto first = std::ranges::find_if(keys, [](auto k) { return k.starts_with("plugin:"); });
  // Guards the step back to first - 1, which would leave the range if a plug-in key came first.
  ASSERT_NE(first, keys.begin());
  EXPECT_EQ(*(first - 1), "ping_screen");
  EXPECT_EQ(*first, "plugin:app|account_service");
  // ':' sorts before '_', so "plugin_kb_backfill_project" follows the whole "plugin:" block. With
  // 179 such keys, first + 178 is the last of them and first + 179 the next plain command.
  EXPECT_EQ(*(first + 179), "plugin_kb_backfill_project");
  EXPECT_EQ(*(first + 178), "plugin:window|unminimize");
}

TEST_F(GrantTable, TellingRowsHoldTheirEntriesInOrder) {
  // The entry without a remote part admits local pages in applet windows; the three remote ones
  // admit pages by address. The last entry comes from the capability for all windows.
  const std::string applet =
      "applet -; applet remote http://asset.localhost/** -; applet remote asset://localhost/** -; "
      "applet remote asset://** -; all -";
  const std::map<std::string, std::string> rows = {
      {"create_desktop_kite_app", applet},
      {"update_kite_app_content", applet},
      {"write_applet_html", applet},
      {"unpack_kite_app", applet},
      {"install_engine", "all -; onb -"},
      {"plugin_kb_set_mirror", "all -; onb -"},
      {"cmd_quit_app", "all -; all -"},
      {"create_applet_shortcut", "all -"},
      {"greet", "all -"},
      {"plugin:fs|mkdir", "all -; all -; all s10"},
      {"plugin:fs|copy_file", "all -; all s12"},
      {"plugin:fs|exists", "all -; all s11"},
      {"plugin:fs|read_dir", "all -; all s13"},
      {"plugin:fs|read_file", "all -; all s3"},
      {"plugin:fs|read_text_file", "all -; all s4"},
      {"plugin:fs|remove", "all -; all s14"},
      {"plugin:fs|write", "all -; all s8"},
      {"plugin:fs|write_file", "all -; all s8"},
      {"plugin:fs|write_text_file", "all -; all s9"},
      {"plugin:fs|open", "all s8"},
      {"plugin:fs|read", "all s2"},
      {"plugin:fs|stat", "all s5"},
      {"plugin:fs|rename", "all -"},
      // A scope's name, not a command.
      {"plugin:fs|scope-app-index", ""},
      {"plugin:opener|open_path", "all -; all s1"},
      {"plugin:opener|open_url", "all -; all -"},
      {"plugin:sql|execute", "all -; all s6"},
      {"plugin:shell|execute", "all s7"},
      {"plugin:http|fetch", "all s15"},
      {"plugin:http|fetch_cancel", "all s16"},
      {"plugin:http|fetch_send", "all s17"},
      {"plugin:http|fetch_read_body", "all s18"},
      {"plugin:http|fetch_cancel_body", "all s19"},
      {"plugin:notification|notify", "all -; all -"},
      {"plugin:notification|show", "all -"},
      {"plugin:window|scale_factor", "all -; all -"},
      {"plugin:window|show", "all -"},
      {"plugin:app|version", "all -"},
      {"plugin:event|listen", "all -"},
  };
  // Comparing whole strings also pins repeats: "all -; all -" for cmd_quit_app would fail if equal
  // grants were merged.
  for (const auto& [key, want] : rows) EXPECT_EQ(entries(key), want) << key;
  std::vector<std::string_view> onboarding;
  for (auto key : auth_->keys()) {
    if (entries(key).find("onb") != std::string::npos) onboarding.push_back(key);
  }
  std::vector<std::string_view> want;
  for (auto c : commands_in(context::PermissionSet::onboarding)) want.push_back(c);
  EXPECT_EQ(onboarding.size(), 18u);
  // The keys were gathered in the table's sorted order, so this equality also requires the
  // permission set to list its commands sorted.
  EXPECT_EQ(onboarding, want);
}

TEST_F(GrantTable, TheCheckAdmitsByWindowAndPageAndNamesTheScopes) {
  struct Case {
    std::string_view key, window;
    bool local;
    std::string_view page;
    bool allowed;
    // One bit for each scope id. Rows that leave it out expect 0, so refused calls are also
    // checked to carry no scopes.
    context::ScopeSet scopes = 0;
  };
  // The refused page rows each differ from an admitted one in a single respect: another scheme, an
  // added port, another host, or a window label outside the applet pattern. In the scope rows,
  // grants without a scope add no bit: mkdir has two of those and one with id 10, and yields
  // scope_bit(10) alone.
  const Case cases[] = {
      {"cmd_quit_app", "main", true, "", true},
      {"cmd_quit_app", "tray", true, "", true},
      {"fs_crud_read", "kitepopup", true, "", true},
      {"write_applet_html", "applet-1", false, "asset://localhost", true},
      {"write_applet_html", "applet-1", false, "asset://localhost/home/u/app/index.html", true},
      {"unpack_kite_app", "applet-1", false, "http://asset.localhost", true},
      {"create_desktop_kite_app", "applet-1", false, "asset://any-host", true},
      {"update_kite_app_content", "applet-x", false, "http://asset.localhost", true},
      {"write_applet_html", "applet-1", false, "https://asset.localhost", false},
      {"write_applet_html", "applet-1", false, "http://asset.localhost:1420", false},
      {"write_applet_html", "applet-1", false, "http://evil.example", false},
      {"write_applet_html", "applet-1", false, "null", false},
      {"write_applet_html", "workbench-1", false, "asset://localhost", false},
      {"write_applet_html", "applet-1", true, "", true},
      {"create_applet_shortcut", "applet-1", false, "asset://localhost", false},
      {"fs_crud_read", "applet-1", false, "asset://localhost", false},
      {"plugin:event|listen", "applet-1", false, "asset://localhost", false},
      {"plugin:event|listen", "applet-1", true, "", true},
      {"install_engine", "onboarding", false, "asset://localhost", false},
      {"plugin:fs|read_file", "main", true, "", true, scope_bit(3)},
      {"plugin:fs|write", "main", true, "", true, scope_bit(8)},
      {"plugin:fs|write_file", "main", true, "", true, scope_bit(8)},
      {"plugin:fs|open", "main", true, "", true, scope_bit(8)},
      {"plugin:fs|mkdir", "main", true, "", true, scope_bit(10)},
      {"plugin:fs|rename", "main", true, "", true, 0},
      {"plugin:http|fetch_cancel_body", "aichat", true, "", true, scope_bit(19)},
      {"plugin:fs", "main", true, "", false},
      {"plugin:fs|", "main", true, "", false},
      {"plugin:fs|nope", "main", true, "", false},
      {"no_such_command", "main", true, "", false},
      {"", "main", true, "", false},
  };
  for (const auto& c : cases) {
    // Window and webview get the same label here, so these rows cannot tell which of the two
    // matched; the assertion after the loop gives them different labels.
    auto v = auth_->check(c.key, Caller{c.window, c.window, c.local, c.page});
    EXPECT_EQ(v.allowed, c.allowed) << c.key << " " << c.window << " " << c.page;
    EXPECT_EQ(v.scopes, c.scopes) << c.key;
  }
  // A webview label that matches admits the call as well as a window label.
  EXPECT_TRUE(auth_->check("write_applet_html", Caller{"main", "applet-2", false, "asset://localhost"}).allowed);

  auto check = context::make_access_check(auth_, [](std::string_view origin) { return origin == "http://self"; });
  auto invoke = [](std::string key, std::string window, std::string origin) {
    return shell::Invoke{std::move(key), Json::object(), std::move(window), std::move(origin),
                         shell::Responder([](Result<Answer>) {})};
  };
  auto read = invoke("plugin:fs|read_text_file", "main", "http://self");
  EXPECT_EQ(check(read), std::nullopt);
  // The check admits with nullopt and writes the scopes into the call itself, which is why it
  // needs a named, changeable object. This key has one plain grant and one with scope 4.
  EXPECT_EQ(read.scopes, scope_bit(4));
  // An unknown key, a foreign page and an applet page without a remote grant are refused in the
  // same words, so the message does not tell the caller which reason applied.
  for (auto& [key, window, origin] : std::vector<std::array<std::string, 3>>{
           {"plugin:fs", "main", "http://self"},
           {"fs_crud_read", "main", "https://example.com"},
           {"plugin:event|listen", "applet-1", "asset://localhost"}}) {
    auto inv = invoke(key, window, origin);
    EXPECT_EQ(check(inv), "Command " + key + " not allowed by ACL");
  }
}

// The single entry "all -" has no remote part, so the page decides and not the window: a workbench
// with a local page is admitted, while even the main window is refused once it shows an outside
// page.
TEST_F(GrantTable, CredentialsOnlyForTheApplicationsOwnPages) {
  for (std::string key : {"plugin:credentials|get", "plugin:credentials|set", "plugin:credentials|delete", "plugin:credentials|names"}) {
    EXPECT_EQ(entries(key), "all -") << key;
    EXPECT_TRUE(auth_->check(key, Caller{"workbench-1", "workbench-1", true, ""}).allowed) << key;
    EXPECT_FALSE(auth_->check(key, Caller{"applet-2", "applet-2", false, "asset://localhost/index.html"}).allowed) << key;
    EXPECT_FALSE(auth_->check(key, Caller{"main", "main", false, "https://example.com/"}).allowed) << key;
  }
}

TEST_F(GrantTable, PluginKeysWithoutABodyAreListed) {
  auto missing = unimplemented_plugin_keys();
  // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
  // the missing keys.
  EXPECT_EQ(missing, std::vector<std::string>{});
  for (const auto& row : plugin_catalogue()) EXPECT_FALSE(auth_->grants(row.name).empty()) << row.name;
}

}  // namespace
}  // namespace orbitane::app
