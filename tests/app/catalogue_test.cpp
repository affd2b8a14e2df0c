// The command catalogue as a table: its names, permission sets, lookup and the commands still
// without a body.
#include "app/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orbitane::app {
namespace {

using context::PermissionSet;
using Names = std::vector<std::string_view>;

// Takes the list by value, so the caller's order stays as it was. Used on both sides of a
// comparison it ignores order, yet a missing, extra or doubled name still shows.
Names sorted(Names v) {
  std::ranges::sort(v);
  return v;
}

TEST(Catalogue, HoldsEveryCommandOnceWithFiveInline) {
  auto rows = catalogue();
  ASSERT_EQ(rows.size(), 122u);
  Names inline_names;
  for (const auto& c : rows) {
    if (c.runs == Runs::on_loop) inline_names.push_back(c.name);
    // Compares addresses, not contents: lookup must hand back this very row. Two rows with one
    // name would fail here, since one name can lead to only one of them.
    EXPECT_EQ(find_command(c.name), &c) << c.name;
    EXPECT_NE(c.run, nullptr) << c.name;
  }
  // Not sorted first, so this also fixes the order in which the inline rows stand in the
  // catalogue.
  EXPECT_EQ(inline_names,
            (Names{"cmd_disable_aero_shake", "cmd_quit_app", "greet", "ping_screen", "save_theme_to_file"}));
}

TEST(Catalogue, PermissionSetsListTheirCommands) {
  Names all;
  for (const auto& c : catalogue()) all.push_back(c.name);
  // Compared unsorted with all names: this set must hold the whole catalogue, in row order.
  EXPECT_EQ(commands_in(PermissionSet::internal_app), all);
  EXPECT_EQ(sorted(commands_in(PermissionSet::onboarding)),
            sorted({"check_directml", "install_directml", "check_engine_installed", "get_engine_status",
                    "install_engine", "cancel_engine_install", "verify_ocr_installation", "install_plugin_command",
                    "set_active_plugin_version", "plugin_kb_init", "plugin_kb_init_project", "plugin_kb_set_mirror",
                    "plugin_kb_init_model", "plugin_kb_get_status", "plugin_kb_install_rag_engine",
                    "verify_python_installation", "install_python_engine", "cancel_python_install"}));
  EXPECT_EQ(sorted(commands_in(PermissionSet::applet)),
            sorted({"create_desktop_kite_app", "update_kite_app_content", "write_applet_html", "unpack_kite_app"}));
  EXPECT_EQ(commands_in(PermissionSet::lifecycle), Names{"cmd_quit_app"});
  // An unknown name answers the empty set instead of failing.
  EXPECT_EQ(sets_of("no_such_command"), context::kNoSets);
  EXPECT_EQ(sets_of("cmd_quit_app"), PermissionSet::internal_app | PermissionSet::lifecycle);
}

// Every command without a body is named here. Wiring a body makes this test fail until its name
// is taken off the list; a new row without a body fails it until the name is added.
TEST(Catalogue, CommandsWithoutABodyAreExactlyThese) {
  // With an empty list the loop below runs zero times, and the test asks that no row at all lacks
  // a body.
  const Names expected = {};
  EXPECT_EQ(unimplemented_commands(), expected);
  for (auto name : expected) {
    const CommandSpec* c = find_command(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_FALSE(c->has_body) << name;
  }
}

TEST(Catalogue, LookupMatchesWholeNamesByteForByte) {
  struct Case {
    std::string name;
    bool found;
  };
  // Near misses around the real lengths: "abcd" is one byte under the shortest name (5), 33
  // letters are one over the longest (32), and the last case carries a NUL as its sixth byte,
  // which a comparison of C strings would overlook.
  const Case cases[] = {
      {"greet", true},
      {"Greet", false},
      {"gree", false},
      {"greet ", false},
      {" greet", false},
      {"", false},
      {"abcd", false},
      {std::string(33, 'a'), false},
      {"plugin_model_get_cached_official", true},
      {"plugin_model_get_cached_officia", false},
      {"plugin_model_get_cached_officiaL", false},
      {"plugin:fs|read_file", false},
      {std::string("greet\0", 6), false},
  };
  for (const auto& c : cases) {
    const CommandSpec* spec = find_command(c.name);
    EXPECT_EQ(spec != nullptr, c.found) << c.name;
    if (spec) {
      EXPECT_EQ(spec->name, c.name);
    }
  }
  // The bounds come from "greet" with 5 bytes and "plugin_model_get_cached_official" with 32; a
  // shorter or longer command moves them.
  EXPECT_EQ(catalogue_index().shortest(), 5u);
  EXPECT_EQ(catalogue_index().longest(), 32u);
}

TEST(Catalogue, RowsKeepTheArgumentOrderOfTheirCommands) {
  auto keys = [](std::string_view name) {
    std::vector<std::string> out;
    // The name must be a catalogue row, because the lookup's result is used without a check.
    for (const auto& a : find_command(name)->arguments()) out.emplace_back(a.key);
    return out;
  };
  EXPECT_EQ(keys("delete_local_model"), (std::vector<std::string>{"modelId", "dataRoot", "state"}));
  EXPECT_EQ(keys("create_desktop_kite_app"),
            (std::vector<std::string>{"app", "state", "configJson", "htmlContent", "appName", "projectId", "customRoot",
                                      "assetsDir"}));
  EXPECT_EQ(keys("install_engine"), (std::vector<std::string>{"app", "forceClean", "urls", "sha256", "onProgress"}));
  const auto* start = find_command("start_engine");
  // Arguments are addressed by position, so inserting one before these shifts the checks.
  EXPECT_EQ(start->arguments()[2].kind, ArgKind::uint16);
  EXPECT_TRUE(start->arguments()[2].optional);
  EXPECT_EQ(start->arguments()[3].kind, ArgKind::uint32);
  EXPECT_EQ(start->arguments()[0].type, "ManagedEngineState");
  EXPECT_FALSE(start->arguments()[0].pending);
}

}  // namespace
}  // namespace orbitane::app
