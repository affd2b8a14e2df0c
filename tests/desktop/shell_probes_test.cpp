// PowerShell through a stand-in on PATH (Debian has none), and the explorer probe.
#include "desktop/shell_probes.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/linux/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts `dir` before the system's folders on PATH while it lives (Debian has no PowerShell there).
class PathOnly {
 public:
  // The old value is copied into a string before the body changes PATH, since the pointer from
  // getenv may not outlive the change.
  explicit PathOnly(const fs::path& dir) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~PathOnly() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

class PowerShellTest : public ::testing::Test {
 protected:
  // A stand-in that records its arguments, one per line, and then runs the script body as sh.
  void install(const char* name, const std::string& body) {
    const fs::path p = bin / name;
    // "$@" in quotes keeps an argument with spaces in one piece. The arguments go to a file, so
    // stdout carries only what the body prints. A second install under the same name replaces the
    // first.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << (dir / "args").string() << "\n"
                     << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  test::TempDir dir;
  // Uses dir, so it has to be declared after it.
  fs::path bin = [this] {
    fs::create_directories(dir / "bin");
    return dir / "bin";
  }();
  std::shared_ptr<platform::Processes> processes = platform::make_linux_processes();
};

TEST_F(PowerShellTest, RunsTheScriptWithTheUtf8PrefixAndTrimsItsOutput) {
  install("powershell", "printf '  结果 ok\\n\\n\\n'");
  PathOnly path(bin);
  auto r = run_powershell(*processes, "Get-Date; echo 'a;b'", 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json("结果 ok"));
  // The prefix and the script arrive joined as one argument after -Command, with the quotes and
  // the semicolon untouched by any shell.
  EXPECT_EQ(test::read_file(dir / "args"),
            "-NoProfile\n-Command\n" + std::string(kPowerShellUtf8Prefix) + "Get-Date; echo 'a;b'\n");
}

TEST_F(PowerShellTest, ExitCodesOutputAndTimeLimit) {
  struct Case {
    const char* body;
    bool ok;
    std::string answer;
  };
  // The exit code decides: at 0 the answer is stdout, otherwise it is the trimmed stderr, which
  // may be empty. The byte \377 is not UTF-8 and becomes U+FFFD, the bytes EF BF BD. That literal
  // is split because the b would otherwise count as a hex digit. In the last case, reading one
  // stream to its end before the other would block both sides.
  const Case cases[] = {
      {"exit 0", true, ""},
      {"printf ' boom \\n' >&2; exit 1", false, "boom"},
      {"exit 3", false, ""},
      {"printf 'a\\377b'", true, "a\xef\xbf\xbd" "b"},
      // Much more than a pipe holds, on both streams at once.
      {"head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o", true, std::string(300000, 'o')},
  };
  for (const auto& c : cases) {
    install("powershell", c.body);
    PathOnly path(bin);
    auto r = run_powershell(*processes, "x", 10s);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    EXPECT_EQ(r ? r->get<std::string>() : r.error(), c.answer) << c.body;
  }
  // exec puts sleep in the shell's place, so the process that is ended at the limit is the
  // sleeping one itself.
  install("powershell", "exec sleep 30");
  PathOnly path(bin);
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_powershell(*processes, "x", 1s);
  EXPECT_EQ(r.error(), "PowerShell did not finish within 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(PowerShellTest, PwshStandsInAndWithoutEitherTheStartErrorIsTheAnswer) {
  {
    // In a block of its own, so PATH is restored before the second part sets it again. The folder
    // is still empty here.
    PathOnly path(bin);
    EXPECT_FALSE(powershell_available());
    auto r = run_powershell(*processes, "x", 10s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("powershell"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
  }
  install("pwsh", "echo seven");
  PathOnly path(bin);
  EXPECT_TRUE(powershell_available());
  EXPECT_EQ(run_powershell(*processes, "x", 10s).value_or(Json()), Json("seven"));
}

// Without an explorer the answer is an empty list and not an error, so callers need no special
// case.
TEST(ExplorerSelection, IsEmptyHere) { EXPECT_EQ(get_explorer_selection(), Json::array()); }

}  // namespace
}  // namespace orbitane::desktop
