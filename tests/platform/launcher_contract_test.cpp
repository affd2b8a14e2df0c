// The launcher's contract (platform/launcher.hpp), held by the detached starts of real programs
// and by the recording launcher alike: what cannot start says why (missing, or no program), what
// starts gets its arguments as one list, and the opener gets the target as one argument.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/linux/launcher.hpp"
#include "platform/sim/launcher.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kArgs = {"two words", "$HOME;`id`", "-x", ""};

struct SimKind {
  test::TempDir dir;
  std::shared_ptr<SimLauncher> sim = make_sim_launcher();
  std::shared_ptr<Launcher> launcher = sim;
  fs::path program = dir / "prog";
  fs::path not_a_program = dir / "notes.txt";
  fs::path missing = dir / "missing";
  SimKind() {
    sim->set_not_a_program(not_a_program);
    sim->set_failure("start", "No such file or directory", missing.string());
  }
  void make_opener_missing() { sim->set_failure("open", "cannot start xdg-open: No such file or directory"); }
  // Each check looks for the start among the recorded calls.
  void expect_started(const std::vector<std::string>& args) {
    std::string call = "start " + program.string();
    for (const auto& a : args) call += " " + a;
    EXPECT_EQ(sim->calls().back(), call);
  }
  void expect_opened(const std::string& target) { EXPECT_EQ(sim->calls().back(), "open " + target); }
};

// The program and the opener are scripts that write the arguments they got, one a line.
struct LinuxKind {
  test::TempDir dir;
  fs::path program = dir / "prog";
  fs::path not_a_program = dir / "notes.txt";
  fs::path missing = dir / "missing";
  std::shared_ptr<Launcher> launcher;
  LinuxKind() {
    script(program, "started");
    script(dir / "opener", "opened");
    std::ofstream(not_a_program) << "just text\n";
    fs::permissions(not_a_program, fs::perms::owner_all);
    launcher = make_linux_launcher({.opener = (dir / "opener").string()});
  }
  void script(const fs::path& p, const std::string& out) {
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir / out).string()
                     << ".part' && mv '" << (dir / out).string() << ".part' '" << (dir / out).string() << "'\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  void make_opener_missing() { launcher = make_linux_launcher({.opener = (dir / "no-opener").string()}); }
  std::vector<std::string> lines_of(const std::string& name) {
    const fs::path f = dir / name;
    test::eventually([&] { return fs::exists(f); }, 10s);
    std::ifstream in(f);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    fs::remove(f);
    return lines;
  }
  void expect_started(const std::vector<std::string>& args) { EXPECT_EQ(lines_of("started"), args); }
  void expect_opened(const std::string& target) { EXPECT_EQ(lines_of("opened"), std::vector<std::string>{target}); }
};

template <class Kind>
class LauncherContract : public ::testing::Test {
 protected:
  Kind kind_;
};

using Kinds = ::testing::Types<SimKind, LinuxKind>;
TYPED_TEST_SUITE(LauncherContract, Kinds);

TYPED_TEST(LauncherContract, WhatCannotStartSaysWhy) {
  auto& k = this->kind_;
  auto missing = k.launcher->start(k.missing, {});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().not_a_program);
  EXPECT_EQ(missing.error().text, "No such file or directory");
  auto text = k.launcher->start(k.not_a_program, {});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().not_a_program);
  k.make_opener_missing();
  auto opened = k.launcher->open("https://example.invalid/");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("No such file or directory"), std::string::npos) << opened.error();
}

// Arguments no shell reads: spaces, quotes and shell syntax reach the program as they are.
TYPED_TEST(LauncherContract, TheProgramGetsItsArgumentsAndTheOpenerItsTarget) {
  auto& k = this->kind_;
  auto started = k.launcher->start(k.program, kArgs);
  ASSERT_TRUE(started) << started.error().text;
  k.expect_started(kArgs);
  ASSERT_TRUE(k.launcher->open("/tmp/a file; with `marks`.txt"));
  k.expect_opened("/tmp/a file; with `marks`.txt");
}

}  // namespace
}  // namespace orbitane::platform
