// Opening applications, documents and addresses; the message box's levels.
#include "desktop/applications.hpp"

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "core/desktop_entry.hpp"
#include "platform/linux/launcher.hpp"
#include "platform/sim/launcher.hpp"
#include "platform/sim/message_box.hpp"
#include "support/child_output.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first line lets the kernel run the file directly, and owner_all includes the execute
// permission it needs for that.
void script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

// Polls up to 200 times, 25 ms apart, so it gives up after about 5 seconds. Started programs run
// on their own, and a fixed sleep would be either slow or too short.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST(OpenLocalApplication, AddressesProgramsAndDocumentsTakeTheirOwnRoads) {
  // A single letter before the colon reads as a Windows drive, so x: is no address, and neither is
  // a path with a slash ahead of its colon, such as /opt/a:b/c.
  const std::pair<const char*, bool> uris[] = {
      {"https://example.com/a?b", true}, {"mailto:a@b.c", true}, {"x:", false},        {"C:\\Tools\\a.exe", false},
      {"\\\\server\\share", false},      {"report.pdf", false},   {"/opt/a:b/c", false}, {"./a:b", false},
      {":", true},
  };
  for (auto [p, uri] : uris) EXPECT_EQ(is_uri(p), uri) << p;

  test::TempDir dir;
  const fs::path tool = dir / "tool";
  script(tool, "exit 0");
  const fs::path odd = dir / "notes.txt";
  std::ofstream(odd) << "x";
  fs::permissions(odd, fs::perms::owner_all);  // executable, yet no program
  platform::SimLauncher sim;
  // Makes the simulated start of this file fail as the system does for an executable file in no
  // known format, which is the failure that leads on to the opener.
  sim.set_not_a_program(odd);
  const std::vector<std::string> args{"--flag", "a b"};
  EXPECT_EQ(open_local_application(sim, "https://example.com", args), Json("Opened via URI Protocol: https://example.com"));
  EXPECT_EQ(open_local_application(sim, tool.string(), args), Json("executable started: " + tool.string()));
  EXPECT_EQ(open_local_application(sim, "sh", std::nullopt), Json("executable started: sh"));  // found on PATH
  EXPECT_EQ(open_local_application(sim, odd.string(), std::nullopt), Json("Fallback: Opened via Shell: " + odd.string()));
  EXPECT_EQ(open_local_application(sim, (dir / "r.pdf").string(), args),
            Json("Opened via Shell (Default Association): " + (dir / "r.pdf").string()));
  // The calls in order show what each road passes on. Only the program gets the arguments; the
  // address and the document are opened without them. The file that is no program appears twice,
  // first as a failed start and then as an open.
  EXPECT_EQ(sim.calls(), (std::vector<std::string>{
                             "open https://example.com",
                             "start " + tool.string() + " --flag a b",
                             "start " + desktop_entry::find_on_path("sh").value_or("?"),
                             "start " + odd.string(),
                             "open " + odd.string(),
                             "open " + (dir / "r.pdf").string(),
                         }));
  // From here each open fails. For the file that is no program both attempts now fail, and the
  // message has to carry both reasons.
  sim.set_failure("open", "cannot start xdg-open: No such file or directory");
  EXPECT_EQ(open_local_application(sim, "https://x", std::nullopt).error(),
            "Failed to open URI protocol: cannot start xdg-open: No such file or directory");
  EXPECT_EQ(open_local_application(sim, odd.string(), std::nullopt).error(),
            "Direct launch failed (Exec format error), Shell fallback failed: cannot start xdg-open: No such file or directory");
  // A start refused for another reason than the file's format is final: the error comes back at
  // once, with no attempt to open the program as a document.
  sim.set_failure("start", "Permission denied");
  EXPECT_EQ(open_local_application(sim, tool.string(), std::nullopt).error(), "Failed to start executable: Permission denied");
}

// A desktop entry starts its Exec program (so it is launched, not shown as text); the field codes
// the menus fill in are left out.
TEST(OpenLocalApplication, ADesktopEntryStartsItsProgram) {
  test::TempDir dir;
  const fs::path tool = dir / "tool";
  script(tool, "exit 0");
  auto entry = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir / name) << "[Desktop Entry]\n" << body;
    return (dir / name).string();
  };
  // Traced through: %c becomes the entry's name, Editor, %U goes away, 50%% becomes 50%, the
  // quoted %k becomes the entry's own path, and %i goes away because the entry has no Icon key.
  // The caller's arguments follow at the end, as the expected call below shows.
  const auto editor = entry("editor.desktop", "Type=Application\nName=Editor\nExec=" + tool.string() +
                                                  " --name %c --new-window %U 50%% \"%k\" %i\n");
  const auto bare = entry("sh.desktop", "Type=Application\nName=Shell\nExec=sh -c true %f\n");
  const auto missing = entry("gone.desktop", "Type=Application\nName=Gone\nExec=no-such-program-here %F\n");
  const auto link = entry("site.desktop", "Type=Link\nName=Site\nURL=https://example.com\n");
  platform::SimLauncher sim;
  EXPECT_EQ(open_local_application(sim, editor, std::vector<std::string>{"/tmp/a.txt"}),
            Json("application entry started: " + editor));
  EXPECT_EQ(open_local_application(sim, bare, std::nullopt), Json("application entry started: " + bare));
  EXPECT_EQ(sim.calls(), (std::vector<std::string>{
                             "start " + tool.string() + " --name Editor --new-window 50% " + editor + " /tmp/a.txt",
                             "start " + desktop_entry::find_on_path("sh").value_or("?") + " -c true",
                         }));
  // One entry's program is not to be found and the other has no Exec line. Both are refused before
  // the launcher is asked, so the count of calls stays at 2.
  for (const auto& refused : {missing, link}) {
    EXPECT_EQ(open_local_application(sim, refused, std::nullopt).error(),
              "Failed to start application entry: " + refused + " names no program that can be started");
  }
  EXPECT_EQ(sim.calls().size(), 2u);
}

// The real launcher with a stand-in opener: the path reaches it as one argument, as it is.
TEST(OpenLocalApplication, ShellCharactersStayPartOfTheName) {
  test::TempDir dir;
  const fs::path opener = dir / "opener";
  // The script writes the number of its arguments and then each on its own line, so a path split
  // at a blank or a semicolon would show as a count above 1. The extra argument, ignored, must not
  // arrive either.
  script(opener, "printf '%s\\n' \"$#\" \"$@\" > " + (dir / "opened").string());
  const fs::path doc = dir / "a; rm -rf x & y | z ^ $(w).pdf";
  std::ofstream(doc) << "%PDF";
  auto launcher = platform::make_linux_launcher({.opener = opener.string()});
  EXPECT_EQ(open_local_application(*launcher, doc.string(), std::vector<std::string>{"ignored"}),
            Json("Opened via Shell (Default Association): " + doc.string()));
  // The launcher does not wait for the opener, and the shell creates the output file before printf
  // fills it, so the wait is for content and not just for the file.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "opened") && fs::file_size(dir / "opened") > 0; }));
  EXPECT_EQ(test::read_file(dir / "opened"), "1\n" + doc.string() + "\n");
  EXPECT_TRUE(fs::exists(doc));

  // A file marked executable that is no program is never handed to a shell.
  const fs::path fake = dir / "fake.sh";
  // With no #! line the kernel refuses to execute this text. Functions such as execvp would then
  // run it through /bin/sh, and the file named ran would appear.
  std::ofstream(fake) << "touch " << (dir / "ran").string() << "\n";
  fs::permissions(fake, fs::perms::owner_all);
  auto r = launcher->start(fake, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().not_a_program);
  EXPECT_EQ(launcher->start(dir / "absent", {}).error().text, "No such file or directory");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(OpenLocalApplication, AStartedProgramOutlivesTheOneThatStartedIt) {
  test::TempDir dir;
  const fs::path program = dir / "long-runner";
  const fs::path pidfile = dir / "pid";
  // The shell writes its own process id and then becomes sleep through exec, which keeps the id,
  // so the pid file names the very process that is checked later.
  script(program, "echo $$ > " + pidfile.string() + "\nexec sleep 30");
  auto probe = test::spawn(ORBITANE_LAUNCH_PROBE, {program.string()}, {.pipe_stdout = true});
  ASSERT_TRUE(probe) << probe.error();
  test::ChildOutput out((*probe)->stdout_fd());
  ASSERT_TRUE(out.wait_for(std::regex("started\n"))) << out.text();
  ASSERT_TRUE(eventually([&] { return fs::exists(pidfile) && fs::file_size(pidfile) > 0; }));
  const pid_t started = std::stoi(test::read_file(pidfile));
  // Only the starter is ended here. The pause after it gives a program tied to its starter time to
  // die as well, before the check below.
  ASSERT_EQ((*probe)->terminate(), Status{});
  (void)(*probe)->wait();
  std::this_thread::sleep_for(200ms);
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(::kill(started, 0), 0) << "the started program ended with its starter";
  EXPECT_NE(::getsid(started), ::getsid(0));  // a session of its own, not ours
  ::kill(started, SIGKILL);
}

TEST(SystemModal, LevelPicksTheIcon) {
  platform::SimMessageBox box;
  box.set_answer(true);
  // The level is compared without regard to case, and one that is not known, such as notice, falls
  // back to info. The returned value is the user's answer, here set beforehand.
  EXPECT_TRUE(cmd_show_system_modal(box, "T", "M", "ERROR"));
  box.set_answer(false);
  EXPECT_FALSE(cmd_show_system_modal(box, "", "", "Warning"));
  EXPECT_FALSE(cmd_show_system_modal(box, "T", "M", "notice"));
  EXPECT_EQ(box.calls(), (std::vector<std::string>{"confirm error T | M", "confirm warning  | ", "confirm info T | M"}));
}

}  // namespace
}  // namespace orbitane::desktop
