// create_launcher and deep_clean: launchers in the desktop folder that never replace one, and a
// clean-up that removes exactly its ids' per-user files and nothing outside the home folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/linux/desktop_entries.hpp"
#include "platform/platform.hpp"
#include "skill_op_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using test_ops::read_file;
using test_ops::write_file;

// Both ops write or delete in a user's own folders, so these tests pin what they leave alone as
// closely as what they change. The launcher test creates an entry with the real Linux writer,
// reads its text back, then repeats the call to see the first one kept. The clean-up test runs in
// stages on one home: a dry run, the real run, then a link and a settings folder leading outside.
// Each stage relies on what the one before it removed.
TEST(CreateLauncher, ADesktopEntryOpensTheTargetAndATakenNameGetsANumber) {
  test::TempDir home;
  auto env = test_ops::env_in(home.path());
  platform::Platform p;
  p.desktop_entries = platform::make_linux_desktop_entries();
  env.platform = &p;
  // The space and the non-ASCII letters make the path need quoting in the Exec line, which is
  // checked below.
  write_file(home / "docs/季度 报告.pdf", "%PDF");
  // The location is given as a word, and the op turns it into the environment's desktop folder.
  const Json args = {{"targetPath", (home / "docs/季度 报告.pdf").string()}, {"shortcutName", "报告"}, {"location", "桌面"}};
  auto r = test_ops::run(env, "create_launcher", args);
  const fs::path file = home / "Desktop/报告.desktop";
  EXPECT_EQ(r["shortcutPath"], file.string());
  EXPECT_EQ(r["message"], "快捷方式 \"报告\" 已创建于 " + (home / "Desktop").string());
  const std::string text = read_file(file);
  EXPECT_NE(text.find("Exec="), std::string::npos);
  EXPECT_NE(text.find("xdg-open"), std::string::npos) << text;
  EXPECT_NE(text.find("\"" + (home / "docs/季度 报告.pdf").string() + "\""), std::string::npos) << text;
  // The launched program starts in the folder of its target.
  EXPECT_NE(text.find("Path=" + (home / "docs").string()), std::string::npos) << text;
  // The entry is written executable, as many desktops ask before they start one.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0755));

  auto again = test_ops::run(env, "create_launcher", args);
  EXPECT_EQ(again["shortcutPath"], (home / "Desktop/报告 (2).desktop").string());
  EXPECT_EQ(read_file(file), text);

  // A location can also be an absolute folder, and it is created when missing.
  auto elsewhere = test_ops::run(env, "create_launcher", {{"targetPath", "/usr/bin"}, {"shortcutName", "bin"},
                                                          {"location", (home / "links").string()}});
  EXPECT_TRUE(fs::exists(home / "links/bin.desktop"));
  // The name becomes a file name, so a separator or a dot name, which would lead to another
  // folder, is refused.
  for (std::string bad : {"a/b", "..", "."}) {
    EXPECT_FALSE(desktop_skill_op(env, "create_launcher", {{"targetPath", "/x"}, {"shortcutName", bad}})) << bad;
  }
  EXPECT_FALSE(desktop_skill_op(env, "create_launcher", {{"targetPath", "/x"}, {"shortcutName", "x"}, {"location", "rel"}}));
}

TEST(DeepClean, RemovesExactlyTheIdsFilesInsideTheHomeFolder) {
  test::TempDir root;
  // home sits one level down, so the test can put files beside it, outside the home folder but
  // still inside the temporary one.
  const fs::path home = root / "home";
  auto env = test_ops::env_in(home);
  write_file(home / ".config/org.ex.App/settings.ini", "s");
  // This name begins with the cleaned id, so matching by prefix would delete it too.
  write_file(home / ".config/org.ex.AppHelper/keep.ini", "k");
  write_file(home / ".local/share/org.ex.App/data.db", "d");
  write_file(home / ".cache/org.ex.App/c", "c");
  write_file(home / ".var/app/org.ex.App/x", "x");
  write_file(home / ".local/share/applications/org.ex.App.desktop", "[Desktop Entry]\n");
  write_file(home / ".config/autostart/org.ex.App.desktop", "[Desktop Entry]\n");
  write_file(home / "Desktop/org.ex.App.desktop", "[Desktop Entry]\n");

  // Seven places hold the id: config, data, cache, .var/app, the menu entry, the autostart entry
  // and the desktop icon. The dry run names them all and removes none.
  auto plan = test_ops::run(env, "deep_clean", {{"ids", {"org.ex.App"}}, {"cleanAppData", true}, {"dryRun", true}});
  EXPECT_EQ(plan["cleanedPaths"].size(), 7u) << plan.dump();
  EXPECT_TRUE(fs::exists(home / ".config/org.ex.App"));

  auto r = test_ops::run(env, "deep_clean", {{"ids", {"org.ex.App"}}, {"cleanAppData", true}});
  EXPECT_EQ(r["status"], "success") << r.dump();
  EXPECT_EQ(r["cleanedPaths"].size(), 7u);
  EXPECT_FALSE(fs::exists(home / ".config/org.ex.App"));
  EXPECT_FALSE(fs::exists(home / ".var/app/org.ex.App"));
  EXPECT_FALSE(fs::exists(home / "Desktop/org.ex.App.desktop"));
  EXPECT_EQ(read_file(home / ".config/org.ex.AppHelper/keep.ini"), "k");

  // A folder on the way that leads out of the home folder is not followed.
  write_file(root / "outside/org.ex.App/precious", "p");
  fs::remove_all(home / ".cache");
  fs::create_directory_symlink(root / "outside", home / ".cache");
  auto linked = test_ops::run(env, "deep_clean", {{"ids", {"org.ex.App"}}, {"cleanAppData", true}});
  EXPECT_EQ(read_file(root / "outside/org.ex.App/precious"), "p");
  // The earlier run took everything else, so the path behind the link is the one candidate left;
  // refusing it leaves nothing done and the status is failed.
  EXPECT_EQ(linked["status"], "failed") << linked.dump();
  // Settings outside the home folder are not the user's to clean here.
  env.places.config_home = root / "elsewhere";
  write_file(root / "elsewhere/org.ex.App/x", "x");
  auto out = test_ops::run(env, "deep_clean", {{"ids", {"org.ex.App"}}, {"cleanAppData", true}});
  EXPECT_TRUE(fs::exists(root / "elsewhere/org.ex.App/x"));

  // An id is one literal name. A wildcard could match other applications and a path part could
  // leave the folder searched, so the call is refused as a whole.
  for (std::string bad : {"*", "org.*", "../x", "a/b", ".", ".."}) {
    EXPECT_FALSE(desktop_skill_op(env, "deep_clean", {{"ids", {bad}}})) << bad;
  }
}

}  // namespace
}  // namespace orbitane::desktop
