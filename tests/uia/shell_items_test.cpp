// Shell shortcuts, standard folders and file items against a temporary home: the Windows folder
// variables set, blank or unset, a localised user-dirs.dirs, shortcuts at depth, broken links and
// names that are not UTF-8.
#include <gtest/gtest.h>

#include <fstream>

#include "core/shell_link.hpp"
#include "platform/accessibility.hpp"
#include "support/scoped_env.hpp"
#include "support/stdout_capture.hpp"
#include "support/temp_dir.hpp"
#include "uia/shell_items.hpp"

namespace orbitane::uia {
namespace {
namespace fs = std::filesystem;
namespace ct = platform::control_type;

// Resolves folder names and shell elements against real files in a temporary directory, then
// checks the returned fields and the printed lines. SetUp points the home and XDG variables into
// that directory and clears the Windows ones, so a test sets just the variables it is about. The
// tests build their tree with mkdir, write and link, and most then ask through in(). A
// StdoutCapture has to exist before the call whose lines are compared.
class ShellItems : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    fs::create_directories(home_ / ".config");
    env_.set("HOME", home_.string());
    env_.set("XDG_CONFIG_HOME", (home_ / ".config").string());
    env_.set("XDG_DATA_HOME", (home_ / "data").string());
    env_.set("XDG_DATA_DIRS", (dir_.path() / "share").string());
    // A value inherited from the machine running the tests would add folders outside the temporary
    // directory to the search.
    for (const char* v : {"PUBLIC", "USERPROFILE", "PROGRAMDATA", "APPDATA", "OneDrive", "OneDriveCommercial",
                          "OneDriveConsumer"}) {
      env_.unset(v);
    }
  }
  fs::path mkdir(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }
  // Parent folders are made first, so callers can name a deep path directly. The view carries its
  // length, so NUL bytes are written too, and the temporary stream closes at the end of the
  // statement, before any lookup reads the file.
  static void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // ASSERT_TRUE needs a void function and returns from this helper only: the calling test goes on
  // without the file, already marked as failed.
  static void link(const fs::path& p, const std::string& target) {
    auto bytes = shell_link::serialize({.target = target});
    ASSERT_TRUE(bytes);
    write(p, *bytes);
  }
  static std::vector<std::string> lines(const test::StdoutCapture& out) {
    std::vector<std::string> l;
    for (const auto& line : out.lines()) l.push_back(line.starts_with("[UIA] ") ? line.substr(6) : line);
    return l;
  }
  // Any type other than button is labelled "ListItem", even ct::text, so a refusal of ct::text has
  // to come from the numeric type.
  static ShellItem in(std::string_view name, std::int32_t type, std::optional<std::string> process,
                      std::optional<std::string> title = std::nullopt) {
    return resolve_shell_item(name, type, type == ct::button ? "Button" : "ListItem", process, title);
  }

  // Members are destroyed in reverse order, so env_ goes before dir_, whose path its variables
  // name.
  test::TempDir dir_;
  fs::path home_;
  test::ScopedEnv env_;
};

TEST_F(ShellItems, StandardFoldersFromVariablesAndLocalisedUserDirs) {
  // Two entries start from $HOME and the third is an absolute path outside it, so both forms are
  // read.
  write(home_ / ".config" / "user-dirs.dirs",
        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\nXDG_DOCUMENTS_DIR=\"" +
            (dir_.path() / "Dokumente").string() + "\"\n");
  const fs::path desk = mkdir(home_ / "Schreibtisch"), dl = mkdir(home_ / "下载"), docs = mkdir(dir_.path() / "Dokumente");
  // Joins path and label, so one comparison checks both; an empty result becomes "none".
  auto path_of = [](std::string_view text) {
    auto f = resolve_special_folder(text);
    return f ? f->path + " " + f->label : std::string("none");
  };
  EXPECT_EQ(path_of("Desktop"), desk.string() + " 桌面");
  EXPECT_EQ(path_of("schreibtisch"), desk.string() + " 桌面");  // the localised folder name
  EXPECT_EQ(path_of(" Documents "), docs.string() + " 文档");
  EXPECT_EQ(path_of("document"), docs.string() + " 文档");
  EXPECT_EQ(path_of("下载"), dl.string() + " 下载");
  EXPECT_EQ(path_of("Musics"), "none");
  EXPECT_EQ(path_of("music"), "none");  // $HOME/Music does not exist
  EXPECT_EQ(path_of(""), "none");
  // The profile variable comes first when it counts: set, not blank, absolute.
  const fs::path profile = dir_.path() / "profile";
  mkdir(profile / "Downloads");
  // Both download folders exist, so the first case shows the profile winning. The blank and the
  // relative value fall back to the folder named in user-dirs.dirs.
  for (auto [value, expected] : {std::pair<std::string, fs::path>{profile.string(), profile / "Downloads"},
                                 {"   ", dl}, {"relative/profile", dl}}) {
    env_.set("USERPROFILE", value);
    EXPECT_EQ(path_of("downloads"), expected.string() + " 下载") << value;
  }
  // Documents only in the cloud folder; a blank cloud variable is not used.
  env_.set("USERPROFILE", profile.string());
  // The user-dirs entry would still answer if this folder stayed. fs::remove deletes a directory
  // only when it is empty, as this one is.
  fs::remove(docs);
  const fs::path cloud = dir_.path() / "cloud";
  // The cloud folder is found under its Chinese name although the query is "documents".
  mkdir(cloud / "文档");
  env_.set("OneDrive", "  ");
  EXPECT_EQ(path_of("documents"), "none");
  // OneDrive is still blank here, so a blank variable does not end the search through the others.
  env_.set("OneDriveConsumer", cloud.string());
  EXPECT_EQ(path_of("documents"), (cloud / "文档").string() + " 文档");
}

TEST_F(ShellItems, FolderLinesForAnyProgramAndForTheWindowTitle) {
  env_.set("USERPROFILE", (dir_.path() / "p").string());
  const fs::path dl = mkdir(dir_.path() / "p" / "Downloads"), pics = mkdir(dir_.path() / "p" / "Pictures");
  test::StdoutCapture out;
  auto r = in("下载", ct::button, "gedit");
  EXPECT_EQ(r.resolved_path, dl.string());
  EXPECT_EQ(r.is_directory, true);
  EXPECT_FALSE(r.new_name || r.shortcut_path);
  // With an empty name the window title is looked up instead, and no process name is needed. The
  // log prints the folder's label, 图片, rather than the title.
  auto e = in("", ct::list_item, std::nullopt, "Pictures");
  EXPECT_EQ(e.resolved_path, pics.string());
  EXPECT_EQ(lines(out), (std::vector<std::string>{"Shell 特殊目录解析成功: 下载 -> " + dl.string(),
                                                  "Shell 特殊目录解析成功: 图片 -> " + pics.string()}));
}

TEST_F(ShellItems, ShortcutsThreeLevelsDownAndTheirOrder) {
  const fs::path appdata = dir_.path() / "appdata";
  env_.set("APPDATA", appdata.string());
  const fs::path programs = appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs";
  // App lies three folders below Programs and is found despite its upper-case extension; Deep lies
  // four below and is not.
  link(programs / "a" / "b" / "c" / "App.LNK", "/opt/app/app");
  link(programs / "a" / "b" / "c" / "d" / "Deep.lnk", "/opt/deep/deep");
  test::StdoutCapture out;
  auto found = in("App", ct::list_item, "explorer.exe");
  EXPECT_EQ(found.shortcut_path, "/opt/app/app");
  auto deep = in("Deep", ct::list_item, "Explorer.EXE");
  EXPECT_FALSE(deep.shortcut_path);
  const std::string lnk = (programs / "a" / "b" / "c" / "App.LNK").string();
  EXPECT_EQ(lines(out), (std::vector<std::string>{
                            "检测到壳进程下的应用图标元素: [ListItem] \"App\", 尝试解析快捷方式...",
                            "Kite指针快捷方式解析: " + lnk + " -> /opt/app/app", "快捷方式解析成功: App -> /opt/app/app",
                            "检测到壳进程下的应用图标元素: [ListItem] \"Deep\", 尝试解析快捷方式...",
                            "未找到匹配的快捷方式: Deep"}));
  // The public desktop is searched before the user's.
  env_.set("PUBLIC", (dir_.path() / "public").string());
  // The Start Menu link from above still exists, so three links named App compete and the result
  // shows the public desktop ahead of both others.
  env_.set("USERPROFILE", (dir_.path() / "user").string());
  link(dir_.path() / "user" / "Desktop" / "App.lnk", "/opt/user/app");
  link(dir_.path() / "public" / "Desktop" / "App.lnk", "/opt/public/app");
  EXPECT_EQ(in("App", ct::button, "shellexperiencehost.exe").shortcut_path, "/opt/public/app");
  // Not the shell: no shortcut search at all.
  EXPECT_FALSE(in("App", ct::button, "gedit").shortcut_path);
  EXPECT_FALSE(in("App", ct::button, std::nullopt).shortcut_path);
  EXPECT_FALSE(in("App", ct::text, "explorer.exe").shortcut_path);
}

TEST_F(ShellItems, LaunchersAreThisDesktopsShortcuts) {
  // This launcher is matched by its Name entry, and the %U placeholder is dropped from the
  // command.
  write(home_ / "data" / "applications" / "org.example.Editor.desktop",
        "[Desktop Entry]\nType=Application\nName=Text Editor\nExec=/usr/bin/example-editor %U\n");
  // Here "calc" matches the file's stem, not its Name, and the quotes keep the path with a space
  // whole.
  write(dir_.path() / "share" / "applications" / "calc.desktop", "[Desktop Entry]\nName=Calculator\nExec=\"/opt/my calc/calc\"\n");
  EXPECT_EQ(in("Text Editor", ct::button, "gnome-shell").shortcut_path, "/usr/bin/example-editor");
  EXPECT_EQ(in("calc", ct::list_item, "nautilus").shortcut_path, "/opt/my calc/calc");
}

TEST_F(ShellItems, BrokenLinkGivesTheLineAndNoField) {
  const fs::path programs = dir_.path() / "pd" / "Microsoft" / "Windows" / "Start Menu" / "Programs";
  env_.set("PROGRAMDATA", (dir_.path() / "pd").string());
  // The explicit length counts 4 bytes up to the last NUL plus 7 for "garbage"; without it the
  // string would end after "L".
  write(programs / "Mail.lnk", std::string("L\0\0\0garbage", 11));
  write(programs / "Empty.lnk", "");
  test::StdoutCapture out;
  for (const char* name : {"Mail", "Empty"}) {
    auto r = in(name, ct::button, "explorer.exe");
    EXPECT_FALSE(r.shortcut_path || r.resolved_path || r.is_directory || r.new_name) << name;
  }
  auto l = lines(out);
  // Each name gives two lines, the attempt and the failure, so a link that cannot be read is
  // reported like a missing one. The assertion also guards the indexing below.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[1], "未找到匹配的快捷方式: Mail");
  EXPECT_EQ(l[3], "未找到匹配的快捷方式: Empty");
}

TEST_F(ShellItems, FileItemsByNameAndUniqueStem) {
  const fs::path folder = mkdir(dir_.path() / "work");
  write(folder / "report.docx", "x");
  write(folder / "report.pdf", "x");
  const auto title = std::optional<std::string>(folder.string());
  // Two stems: that folder gives nothing; the whole name matches in any case.
  EXPECT_FALSE(in("report", ct::list_item, "explorer.exe", title).resolved_path);
  // new_name takes the spelling on disk, not the one asked for.
  auto exact = in("Report.DOCX", ct::list_item, "explorer.exe", title);
  EXPECT_EQ(exact.resolved_path, (folder / "report.docx").string());
  EXPECT_EQ(exact.new_name, "report.docx");
  EXPECT_EQ(exact.is_directory, false);
  // With one "report" file left, the stem is unique and resolves.
  fs::remove(folder / "report.pdf");
  test::StdoutCapture out;
  auto stem = in("report", ct::list_item, "nautilus", title);
  EXPECT_EQ(stem.new_name, "report.docx");
  EXPECT_EQ(lines(out).back(), "Shell 文件项原生解析成功: report -> " + (folder / "report.docx").string());
  // A relative title names no folder; other programs get no file item.
  EXPECT_FALSE(in("report", ct::list_item, "nautilus", "work").resolved_path);
  EXPECT_FALSE(in("report.docx", ct::list_item, "gedit", title).resolved_path);
  // A folder item, and a name that is not UTF-8, shown with U+FFFD.
  mkdir(folder / "Photos");
  auto photos = in("photos", ct::list_item, "nautilus", title);
  EXPECT_EQ(photos.is_directory, true);
  EXPECT_EQ(photos.new_name, "Photos");
  const fs::path desk = mkdir(home_ / "Desktop");
  // A lone E9 byte is not valid UTF-8. The query holds U+FFFD in its place and still matches, so
  // resolved_path is the displayed form and differs from the bytes on disk.
  write(desk / "caf\xE9.txt", "x");
  auto bad = in("caf\xEF\xBF\xBD.txt", ct::list_item, "nautilus");
  EXPECT_EQ(bad.new_name, "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(bad.resolved_path, (desk / "caf").string() + "\xEF\xBF\xBD.txt");
}

TEST_F(ShellItems, DesktopIconGivesShortcutAndFile) {
  env_.set("PUBLIC", (dir_.path() / "public").string());
  // One link fills both results: shortcut_path is its target, while resolved_path is the .lnk file
  // itself. The plus signs in the name are matched literally.
  link(dir_.path() / "public" / "Desktop" / "Notepad++.lnk", "/opt/npp/notepad++.exe");
  auto r = in("Notepad++", ct::list_item, "explorer.exe");
  EXPECT_EQ(r.shortcut_path, "/opt/npp/notepad++.exe");
  EXPECT_EQ(r.resolved_path, (dir_.path() / "public" / "Desktop" / "Notepad++.lnk").string());
  EXPECT_EQ(r.is_directory, false);
  EXPECT_EQ(r.new_name, "Notepad++.lnk");
}

}  // namespace
}  // namespace orbitane::uia
