// Desktop shortcuts read back by the shell-link reader, the launcher beside each, the quoting of
// the one argument, and flow pictures wrapped into ICO files.
#include "core/shell_link.hpp"
#include "kite/shortcuts.hpp"
#include "kite_fixture.hpp"
#include "platform/linux/desktop_entries.hpp"
#include "support/stdout_capture.hpp"

namespace orbitane::kite::test {
namespace {

// The bytes of a PNG file's signature and IHDR chunk, for the given size, then some data.
std::string png_of(std::uint32_t w, std::uint32_t h) {
  std::string p = "\x89PNG\r\n\x1a\n";
  // The length is given because the text starts with NUL bytes, which would otherwise end it at
  // once. 0x0d is the 13 bytes of IHDR content.
  p += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {w, h}) {
    // PNG numbers are stored high byte first: 300 becomes 00 00 01 2C. Width takes bytes 16 to 19
    // and height 20 to 23.
    for (int s = 24; s >= 0; s -= 8) p += static_cast<char>((v >> s) & 0xFF);
  }
  p += std::string("\x08\x06\0\0\0", 5) + "rest of the image";
  return p;
}

class Shortcuts : public KiteTest {
 protected:
  Shortcuts() {
    // The program's folder is made but no program file: creating a shortcut needs just the path.
    fs::create_directories(root_ / "opt" / "orbitane");
    exe_ = root_ / "opt" / "orbitane" / "orbitane";
  }
  Program program() const { return {exe_}; }
  // Gives the rest of the first line that starts with the key, which includes the "=". "(none)"
  // tells a missing line from one with an empty value.
  std::string line_of(const fs::path& launcher, std::string_view key) const {
    for (const auto& l : lines_of(slurp(launcher))) {
      if (l.starts_with(key)) return l.substr(key.size());
    }
    return "(none)";
  }

  fs::path exe_;
  platform::LinuxDesktopEntries entries_;
};

TEST(ShortcutNames, QuotingAndSanitising) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  // A blank, meaning a space or tab, is what brings on the quotes. Backslashes are doubled where
  // they stand before a quote, since the Windows argument rules would otherwise read them as
  // escaping it.
  for (const Case& c : std::vector<Case>{
           {"flow-1", "flow-1"},
           {"a b", "\"a b\""},
           {"tab\there", "\"tab\there\""},
           {"say \"hi\"", "\"say \\\"hi\\\"\""},
           {"C:\\dir\\", "C:\\dir\\"},                       // no blank: bare, backslashes as they are
           {"C:\\my dir\\", "\"C:\\my dir\\\\\""},           // doubled before the closing quote
           {"a\\\"b c", "\"a\\\\\\\"b c\""},                   // doubled before an inner quote, then \"
           {"C:\\a\\b c", "\"C:\\a\\b c\""},                 // backslashes elsewhere stay single
           {"", ""},
       }) {
    EXPECT_EQ(quote_argument(c.value), c.quoted) << c.value;
  }
  // With true the quotes are added even without a blank, and an empty value becomes a visible pair
  // of quotes.
  EXPECT_EQ(quote_argument("/srv/page.html", true), "\"/srv/page.html\"");
  EXPECT_EQ(quote_argument("", true), "\"\"");

  // The slash, colon and question mark each become an underscore. The blank at the end is cut, the
  // one inside stays.
  EXPECT_EQ(sanitize_file_name("a/b: c? "), "a_b_ c_");
  EXPECT_EQ(sanitize_file_name("\"*<>|\\"), "______");
  // U+3000, the wide blank of Chinese text, is trimmed at the ends like a space or tab.
  EXPECT_EQ(sanitize_file_name("\u3000 流程 一\t"), "流程 一");
  EXPECT_EQ(sanitize_file_name("   "), "");
}

TEST(ShortcutIcons, PngSizesGoIntoTheIcoHeader) {
  struct Case {
    std::uint32_t w, h;
    unsigned char ico_w, ico_h;
  };
  // An ICO size field is one byte, and 0 in it stands for 256. So 256 and 300 both give 0, while
  // 255 still fits.
  for (const Case& c : {Case{300, 200, 0, 200}, Case{256, 256, 0, 0}, Case{48, 48, 48, 48}, Case{255, 1, 255, 1}}) {
    const std::string png = png_of(c.w, c.h);
    const std::string ico = png_to_ico(png);
    // A 6-byte header and one 16-byte directory entry come before the picture.
    ASSERT_EQ(ico.size(), png.size() + 22);
    // Reserved 0, type 1 for an icon, and one picture.
    EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
    EXPECT_EQ(static_cast<unsigned char>(ico[6]), c.ico_w) << c.w;
    EXPECT_EQ(static_cast<unsigned char>(ico[7]), c.ico_h) << c.h;
    // No palette, a reserved byte, one colour plane and 32 bits per pixel, with the low byte
    // first.
    EXPECT_EQ(ico.substr(8, 6), std::string("\0\0\1\0\x20\0", 6));
    // The size field has four bytes; these pictures are 46 bytes long, so the lower two are
    // enough.
    const auto size = static_cast<unsigned char>(ico[14]) | static_cast<unsigned char>(ico[15]) << 8;
    EXPECT_EQ(size, static_cast<int>(png.size()));
    // The picture starts right behind the 22 bytes of headers, 0x16.
    EXPECT_EQ(ico.substr(18, 4), std::string("\x16\0\0\0", 4));
    EXPECT_EQ(ico.substr(22), png);
  }
  // Not a PNG, or no longer than 24 bytes: still an icon, with sizes 0.
  for (const std::string& data : {std::string("GIF89a not a png at all, really"), png_of(16, 16).substr(0, 24)}) {
    const std::string ico = png_to_ico(data);
    EXPECT_EQ(ico.size(), data.size() + 22);
    EXPECT_EQ(ico[6], '\0');
    EXPECT_EQ(ico[7], '\0');
  }
}

TEST_F(Shortcuts, AFlowShortcutReadsBackWithItsLauncher) {
  spit(root_ / "pic.png", png_of(300, 200));
  // Must exist before the call, since it is to catch what the call prints.
  orbitane::test::StdoutCapture out;
  auto answer = create_desktop_shortcut(places(), program(), entries_, "flow 7", "a/b: c? ", (root_ / "pic.png").string());
  ASSERT_TRUE(answer) << answer.error();
  const fs::path lnk = desktop() / "a_b_ c_.lnk";
  EXPECT_EQ(*answer, "快捷方式已创建: " + lnk.string());
  // The icon is named after the flow id, while the shortcut is named after the cleaned title.
  const fs::path ico = root_ / "icons" / "flow 7.ico";
  EXPECT_EQ(slurp(ico), png_to_ico(png_of(300, 200)));
  EXPECT_EQ(out.count("[Shortcut] ICO 图标已保存到永久位置: " + ico.string()), 1u);

  auto link = shell_link::read_file(lnk);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(shell_link::target_path(*link, desktop()), exe_.string());
  // In the link just the value is quoted, after the equals sign. The launcher below quotes the
  // whole argument; both hand the program --run-flow=flow 7.
  EXPECT_EQ(link->arguments, "--run-flow=\"flow 7\"");
  EXPECT_EQ(link->working_dir, exe_.parent_path().string());
  // The description keeps the title as given; the cleaning is for file names.
  EXPECT_EQ(link->name, "Orbitane 流程: a/b: c? ");
  EXPECT_EQ(link->icon_location, ico.string());
  EXPECT_EQ(link->icon_index, 0);

  // The launcher starts the same program with the same one argument.
  const fs::path launcher = desktop() / "a_b_ c_.desktop";
  EXPECT_EQ(line_of(launcher, "Exec="), "\"" + exe_.string() + "\" \"--run-flow=flow 7\"");
  EXPECT_EQ(line_of(launcher, "Icon="), ico.string());
  EXPECT_EQ(fs::status(launcher).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // Again under the same name: the second flow id wins, without a picture the program's icon.
  ASSERT_TRUE(create_desktop_shortcut(places(), program(), entries_, "other", "a/b: c? ", std::nullopt));
  link = shell_link::read_file(lnk);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->arguments, "--run-flow=other");
  EXPECT_EQ(link->icon_location, exe_.string());
  // Without a picture the launcher has no Icon line at all, while the link names the program
  // itself. This also shows that the launcher was written anew, as the first one had the line.
  EXPECT_EQ(line_of(launcher, "Icon="), "(none)");
}

TEST_F(Shortcuts, AMissingOrBrokenPictureFallsBackToTheProgramsIcon) {
  // A picture that cannot be used does not fail the call: the shortcut is made all the same, with
  // another icon.
  auto missing = create_desktop_shortcut(places(), program(), entries_, "f", "missing", (root_ / "nope.png").string());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(shell_link::read_file(desktop() / "missing.lnk")->icon_location, exe_.string());
  // The icon cache cannot be made (a file stands in its way).
  spit(root_ / "icons", "a file");
  spit(root_ / "pic.png", png_of(48, 48));
  ASSERT_TRUE(create_desktop_shortcut(places(), program(), entries_, "f", "blocked", (root_ / "pic.png").string()));
  EXPECT_EQ(shell_link::read_file(desktop() / "blocked.lnk")->icon_location, exe_.string());
  // A folder is not a picture that can be read.
  fs::remove(root_ / "icons");
  ASSERT_TRUE(create_desktop_shortcut(places(), program(), entries_, "f", "folder", root_.path().string()));
  EXPECT_EQ(shell_link::read_file(desktop() / "folder.lnk")->icon_location, exe_.string());
}

TEST_F(Shortcuts, AnAppletShortcutQuotesItsPage) {
  // The blank in "my apps" is what makes the page path need quotes.
  const std::string page = (root_ / "my apps" / "page.html").string();
  auto answer = create_applet_shortcut(places(), program(), entries_, page, "My App", std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  const fs::path lnk = desktop() / "My App.lnk";
  EXPECT_EQ(*answer, "独立应用快捷方式已创建: " + lnk.string());
  auto link = shell_link::read_file(lnk);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->arguments, "--run-app=\"" + page + "\"");
  EXPECT_EQ(link->name, "Orbitane Applet: My App");
  EXPECT_EQ(link->icon_location, exe_.string());
  EXPECT_EQ(line_of(desktop() / "My App.desktop", "Exec="), "\"" + exe_.string() + "\" \"--run-app=" + page + "\"");

  // The icon path is stored as given, without a conversion like that of a flow picture. The title
  // is the same, so this replaces the first link.
  ASSERT_TRUE(create_applet_shortcut(places(), program(), entries_, page, "My App", "/res/kite-file.ico"));
  EXPECT_EQ(shell_link::read_file(lnk)->icon_location, "/res/kite-file.ico");
}

TEST_F(Shortcuts, AMissingDesktopFolderIsMade) {
  Places fresh = places();
  fresh.desktop = root_ / "home" / "桌面";  // a fresh account's XDG desktop, not made yet
  ASSERT_TRUE(create_desktop_shortcut(fresh, program(), entries_, "f", "Daily", std::nullopt));
  EXPECT_TRUE(fs::is_regular_file(*fresh.desktop / "Daily.lnk"));
  EXPECT_TRUE(fs::is_regular_file(*fresh.desktop / "Daily.desktop"));
  spit(root_ / "file", "x");
  // Its parent is a regular file, so no folder can be made below it.
  fresh.desktop = root_ / "file" / "Desktop";  // cannot be made: the error says so
  EXPECT_TRUE(create_desktop_shortcut(fresh, program(), entries_, "f", "Daily", std::nullopt).error().starts_with("保存快捷方式失败: "));
}

TEST_F(Shortcuts, RemoveCheckAndNoDesktop) {
  ASSERT_TRUE(create_desktop_shortcut(places(), program(), entries_, "f", "Daily", std::nullopt));
  EXPECT_TRUE(check_desktop_shortcut_exists(places(), "Daily").value());
  EXPECT_EQ(remove_desktop_shortcut(places(), "Daily").value(), "快捷方式已删除: " + (desktop() / "Daily.lnk").string());
  // Removing by title takes the launcher along with the link.
  EXPECT_FALSE(fs::exists(desktop() / "Daily.desktop"));
  // Removing what is already gone counts as success, with a message of its own.
  EXPECT_EQ(remove_desktop_shortcut(places(), "Daily").value(), "快捷方式不存在，无需删除");
  EXPECT_FALSE(check_desktop_shortcut_exists(places(), "Daily").value());
  EXPECT_EQ(fs::directory_iterator(desktop()), fs::directory_iterator()) << "nothing left on the desktop";

  Places none = places();
  // A session without a known desktop: creating, removing and checking report the same error.
  none.desktop.reset();
  const std::string kNone = "无法获取桌面路径";
  EXPECT_EQ(create_desktop_shortcut(none, program(), entries_, "f", "x", std::nullopt).error(), kNone);
  EXPECT_EQ(create_applet_shortcut(none, program(), entries_, "/p.html", "x", std::nullopt).error(), kNone);
  EXPECT_EQ(remove_desktop_shortcut(none, "x").error(), kNone);
  EXPECT_EQ(check_desktop_shortcut_exists(none, "x").error(), kNone);
  // Here the program's own path could not be found. The stored error text is passed on behind a
  // prefix.
  Program lost{std::unexpected(std::string("No such file or directory (os error 2)"))};
  EXPECT_EQ(create_desktop_shortcut(places(), lost, entries_, "f", "x", std::nullopt).error(),
            "无法获取应用路径: No such file or directory (os error 2)");
}

TEST(ShortcutPlaces, TheDesktopFolderOfThisSession) {
  orbitane::test::TempDir home;
  struct Env {
    const char* name;
    std::optional<std::string> saved;
  };
  std::vector<Env> env{{"USERPROFILE", {}}, {"HOME", {}}, {"XDG_CONFIG_HOME", {}}};
  for (auto& e : env) {
    // Copied into a string, because the pointer from getenv may not outlive the changes made
    // below.
    if (const char* v = std::getenv(e.name)) e.saved = v;
  }
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  // No user-dirs.dirs file exists yet, so the default name under HOME is used. The folder itself
  // does not exist and need not.
  EXPECT_EQ(desktop_dir(), home / "Desktop");
  spit(home / "cfg" / "user-dirs.dirs", "# the desktop\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  // The file is found through XDG_CONFIG_HOME and $HOME in its value is replaced. It is read anew,
  // as this second call already sees it.
  EXPECT_EQ(desktop_dir(), home / "Schreibtisch");
  ::setenv("USERPROFILE", "/profile", 1);
  // USERPROFILE wins over HOME and over the XDG file, which are both still in place.
  EXPECT_EQ(desktop_dir(), fs::path("/profile/Desktop"));
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  // XDG_CONFIG_HOME is still set, but without a home folder there is no answer.
  EXPECT_EQ(desktop_dir(), std::nullopt);
  // Variables that were unset before are unset again, not left empty. The checks above are
  // EXPECTs, so a failed one does not skip this and pass the changed environment on to later
  // tests.
  for (auto& e : env) e.saved ? ::setenv(e.name, e.saved->c_str(), 1) : ::unsetenv(e.name);
}

}  // namespace
}  // namespace orbitane::kite::test
