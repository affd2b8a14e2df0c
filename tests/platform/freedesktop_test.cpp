// The desktop's own files for the file type and the link scheme, checked with the desktop's tools:
// the entries validate, and opening a package or a link really starts the program with it.
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/linux/association_notifier.hpp"
#include "platform/linux/deep_links.hpp"
#include "platform/linux/desktop_entries.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::platform {
namespace {
namespace fs = std::filesystem;

// A file that is missing or can't be opened gives an empty string, not an error. wait_for_lines
// relies on this while the program has not yet written anything.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Exit status and output (both streams) of a shell command.
std::pair<int, std::string> sh(const std::string& cmd) {
  std::string out;
  // popen hands back standard output only, so the redirection folds the error stream into it. It
  // binds to the last command of `cmd`, so callers pass one simple command.
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // pclose waits for the shell to end, so the output is read to its end first. A shell killed by a
  // signal has no exit status and counts as -1, which no real status (0 to 255) can equal.
  int st = ::pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Within single quotes the shell leaves $, backticks, backslashes and double quotes alone. The
// path itself must not hold a single quote, which would end the quoting early.
std::string single_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class Freedesktop : public ::testing::Test {
 protected:
  // The tools started through sh inherit this environment, so it has to be in place before a test
  // registers or opens anything.
  void SetUp() override {
    ::setenv("HOME", t_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (t_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (t_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", "/usr/share", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // A program whose path needs every kind of quoting; it writes each argument on a line.
    fs::path dir = t_ / "bin dir $HOME `x` \\ \"q\"";
    fs::create_directories(dir);
    program_ = dir / "fake prog";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything runs it. It appends, so the lines of a later start follow those of an earlier one.
    std::ofstream(program_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " << single_quoted(got_)
                            << "; done\n";
    fs::permissions(program_, fs::perms::owner_all);
  }

  FileTypeEntry file_type() const {
    return {.app_id = "org.example.tool", .app_name = "Tool", .program = program_.string(),
            .mime_type = "application/x-example-kite", .extension = ".kite", .description = "Tool 独立应用",
            .icon = ""};
  }

  // Waits until the program has written `lines` lines.
  std::string wait_for_lines(std::size_t lines) {
    // `gio open` can return before the program has written. On a timeout the text read so far is
    // returned, and the caller's comparison then shows what did arrive.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string s;
    while (std::chrono::steady_clock::now() < deadline) {
      s = slurp(got_);
      if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return s;
  }

  test::TempDir t_;
  fs::path program_;
  // Built from t_, so it must stay declared after it.
  fs::path got_ = t_ / "got.txt";
};

TEST_F(Freedesktop, EntriesValidateAndOpeningStartsTheProgram) {
  LinuxDesktopEntries entries;
  LinuxDeepLinks links;
  LinuxAssociationNotifier notifier;
  ASSERT_TRUE(links.register_scheme({.scheme = "exampletool", .app_id = "org.example.tool", .app_name = "Tool",
                                     .program = program_.string()}));
  ASSERT_TRUE(entries.install_file_type(file_type()));
  notifier.associations_changed();

  const fs::path apps = t_ / "data" / "applications";
  for (const char* name : {"org.example.tool.desktop", "org.example.tool.exampletool-handler.desktop"}) {
    auto [code, out] = sh("desktop-file-validate " + single_quoted(apps / name));
    EXPECT_EQ(code, 0) << name << ": " << out;
    // The validator can exit with 0 and still print warnings, so silence is required as well.
    EXPECT_EQ(out, "") << name;
  }
  EXPECT_NE(slurp(t_ / "data" / "mime" / "globs2").find("application/x-example-kite:*.kite"), std::string::npos);

  // The same registration again (every start makes it) rewrites nothing and rebuilds no cache.
  const fs::path caches[] = {apps / "mimeinfo.cache", t_ / "data" / "mime" / "mime.cache",
                             apps / "org.example.tool.desktop", t_ / "config" / "mimeapps.list"};
  std::vector<fs::file_time_type> times;
  // last_write_time throws for a missing file, so this also proves that all four files exist.
  for (const auto& c : caches) times.push_back(fs::last_write_time(c));
  ASSERT_TRUE(links.register_scheme({.scheme = "exampletool", .app_id = "org.example.tool", .app_name = "Tool",
                                     .program = program_.string()}));
  ASSERT_TRUE(entries.install_file_type(file_type()));
  notifier.associations_changed();
  // Rewriting a file with the same bytes would still move its time and be noticed here.
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(fs::last_write_time(caches[i]), times[i]) << caches[i];

  // A package with the extension in capitals, then a link with a query.
  fs::path pkg = t_ / "My Pkg.KITE";
  std::ofstream(pkg) << "PK\x03\x04 package";
  auto [c1, o1] = sh("gio open " + single_quoted(pkg));
  ASSERT_EQ(c1, 0) << o1;
  // The space in the name shows that the path arrives as one argument: split, it would give two
  // lines, the second "Pkg.KITE".
  EXPECT_EQ(wait_for_lines(1), pkg.string() + "\n");
  // Unquoted, the & would end the command for the shell and cut the link off after code=1.
  auto [c2, o2] = sh("gio open 'exampletool://auth/callback?code=1&state=2'");
  ASSERT_EQ(c2, 0) << o2;
  EXPECT_EQ(wait_for_lines(2), pkg.string() + "\nexampletool://auth/callback?code=1&state=2\n");
}

TEST_F(Freedesktop, DefaultsAreSetAndTheUsersOtherChoicesKept) {
  fs::create_directories(t_ / "config");
  std::ofstream(t_ / "config" / "mimeapps.list") << "[Added Associations]\ntext/plain=gedit.desktop;\n\n"
                                                     "[Default Applications]\ntext/html=firefox.desktop;\n"
                                                     "application/x-example-kite=other.desktop;\n\n"
                                                     "[Removed Associations]\nimage/png=x.desktop;\n";
  ASSERT_TRUE(LinuxDesktopEntries().install_file_type(file_type()));
  ASSERT_TRUE(LinuxDeepLinks().register_scheme(
      {.scheme = "exampletool", .app_id = "org.example.tool", .app_name = "Tool", .program = program_.string()}));
  // The whole file is compared: the type's old default is replaced where it stood, the scheme's
  // line joins the end of its section, and the other sections stay byte for byte.
  EXPECT_EQ(slurp(t_ / "config" / "mimeapps.list"),
            "[Added Associations]\ntext/plain=gedit.desktop;\n\n"
            "[Default Applications]\ntext/html=firefox.desktop;\n"
            "application/x-example-kite=org.example.tool.desktop;\n"
            "x-scheme-handler/exampletool=org.example.tool.exampletool-handler.desktop;\n\n"
            "[Removed Associations]\nimage/png=x.desktop;\n");
}

TEST_F(Freedesktop, RefusesWhatWouldBreakTheEntries) {
  LinuxDeepLinks links;
  for (const char* scheme : {"", "1abc", "ex ample", "ex/ample", "a\nb"}) {
    EXPECT_FALSE(links.register_scheme({.scheme = scheme, .app_id = "org.example.tool", .app_name = "Tool",
                                        .program = program_.string()}))
        << scheme;
  }
  // The scheme is valid here, so only the relative program path can cause the refusal.
  EXPECT_FALSE(links.register_scheme({.scheme = "ok", .app_id = "org.example.tool", .app_name = "Tool", .program = "relative/prog"}));
  auto bad = file_type();
  // A desktop entry holds one key per line, so a line break in the path would cut its command in
  // two.
  bad.program = (t_ / "line\nbreak").string();
  EXPECT_FALSE(LinuxDesktopEntries().install_file_type(bad));
  bad = file_type();
  bad.program.clear();
  EXPECT_FALSE(LinuxDesktopEntries().install_file_type(bad));
  // SetUp only names this folder and never creates it, so its absence after all the refusals shows
  // that each came before anything was written.
  EXPECT_FALSE(fs::exists(t_ / "data"));
}

}  // namespace
}  // namespace orbitane::platform
