// The real program in browser mode, as a user starts it.
#include <csignal>
#include <optional>
#include <fstream>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/catalogue.hpp"
#include "app/plugin_catalogue.hpp"
#include "support/spawn.hpp"
#include "support/child_output.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {

// The program started with `args` in a fresh home folder, its standard output piped.
struct Launched {
  // Declared first and so destroyed last: the folder is removed after the child handle and the
  // readers are gone.
  test::TempDir home;
  // Stays null when the program could not be started, and the readers are then unset too. Tests
  // must assert it before they call any of the methods below.
  std::unique_ptr<platform::ChildProcess> child;
  std::optional<test::ChildOutput> output, errors;

  // With `read_errors` standard error is piped too (read it: a full pipe stops the program).
  explicit Launched(const std::vector<std::string>& args, bool read_errors = false) {
    // All four folders lie in this object's own home, so two programs started by one test share no
    // data, settings or runtime files.
    auto c = test::spawn(ORBITANE_EXE, args,
                         {.env = {{"HOME", home.path().string()},
                                                    {"XDG_DATA_HOME", (home / "data").string()},
                                                    {"XDG_CONFIG_HOME", (home / "config").string()},
                                                    {"XDG_RUNTIME_DIR", home.path().string()}},
                                            .pipe_stdout = true,
                                            .pipe_stderr = read_errors});
    if (!c) return;
    child = std::move(*c);
    output.emplace(child->stdout_fd());
    if (read_errors) errors.emplace(child->stderr_fd());
  }
  const std::string& out() const { return output->text(); }
  // Waits for the bridge's announcement; its port and token.
  std::optional<std::pair<int, std::string>> bridge() {
    std::smatch m;
    // The port is not known beforehand when the program is started with port 0, so it is taken
    // from this line. The closing newline in the pattern matters: without it, a read that stops in
    // the middle of the token would match and yield a shortened one.
    if (!output->wait_for(std::regex(R"(Orbitane is running at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)"), &m))
      return std::nullopt;
    // The match refers to the searched text, so both values are copied out before that text can
    // grow.
    return std::make_pair(std::stoi(m[1]), std::string(m[2]));
  }
  // Waits for the exit line of the lifecycle handler.
  void read_exit_line() { output->wait_for(std::regex("App exiting")); }
  // Reads everything up to the end of the output.
  void read_all() { output->wait_for(std::regex("(?!)")); }
};

TEST(HeadlessProcess, ServesTheBridgeAndEndsCleanlyOnSigterm) {
  Launched p({"--headless", "--port=0", "--gateway-port=0"});
  ASSERT_TRUE(p.child);
  auto bridge = p.bridge();
  ASSERT_TRUE(bridge) << p.out();
  auto [port, token] = *bridge;

  httplib::Client c("127.0.0.1", port);
  // The command exists and its body is well formed, so the missing token is the one reason left
  // for the 401.
  auto r = c.Post("/ipc/greet", R"({"name":"x"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = c.Post("/ipc/no_such_command", {{"Authorization", "Bearer " + token}}, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("no_such_command"), std::string::npos) << r->body;

  ASSERT_EQ(::kill(p.child->pid(), SIGTERM), 0);
  auto code = p.child->wait();
  ASSERT_TRUE(code);
  // Code 0 shows that the program handled the signal and returned by itself; the default action of
  // SIGTERM would have ended it without an exit code of its own.
  EXPECT_EQ(*code, 0);
  // What the program wrote stays in the pipe after it has ended, so the exit line can still be
  // read after the wait.
  p.read_exit_line();
  EXPECT_NE(p.out().find("[Lifecycle] App exiting, cleaning up managed services..."), std::string::npos) << p.out();

  // Opened once the process is over, when nothing more can be written to it. The exit line has to
  // reach the log file as well as standard output.
  std::ifstream logf(p.home / "data" / "com.korv.orbitane" / "logs" / "Orbitane.log");
  std::stringstream ss;
  ss << logf.rdbuf();
  EXPECT_NE(ss.str().find("[Lifecycle] App exiting"), std::string::npos);
}

TEST(HeadlessProcess, QuitCommandEndsTheProcessWithCodeZero) {
  Launched p({"--headless", "--port=0", "--gateway-port=0"});
  ASSERT_TRUE(p.child);
  auto bridge = p.bridge();
  ASSERT_TRUE(bridge) << p.out();
  httplib::Client c("127.0.0.1", bridge->first);
  auto r = c.Post("/ipc/cmd_quit_app", {{"Authorization", "Bearer " + bridge->second}}, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The answer must reach the client in full although the command ends the process that sends it.
  EXPECT_EQ(r->body, "null");
  auto code = p.child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  p.read_exit_line();
  EXPECT_NE(p.out().find("[Lifecycle] App exiting, cleaning up managed services..."), std::string::npos) << p.out();
}

// A second program (another user's home, so no single-instance hand-over) asking for the first's
// port fails with a clear error, and calls keep reaching the first.
TEST(HeadlessProcess, ASecondProgramCannotShareThePort) {
  Launched first({"--headless", "--port=0", "--gateway-port=0"});
  ASSERT_TRUE(first.child);
  auto bridge = first.bridge();
  ASSERT_TRUE(bridge) << first.out();
  Launched second({"--headless", "--port=" + std::to_string(bridge->first), "--gateway-port=0"});
  ASSERT_TRUE(second.child);
  // A missing exit code becomes -1, so it fails the comparison instead of being read as a value.
  EXPECT_EQ(second.child->wait().value_or(-1), 1);
  httplib::Client c("127.0.0.1", bridge->first);
  // Repeated so that one lucky call does not count as proof; each needs the token of the first
  // program.
  for (int i = 0; i < 20; ++i) {
    auto r = c.Post("/ipc/ping_screen", {{"Authorization", "Bearer " + bridge->second}}, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  ASSERT_EQ(::kill(first.child->pid(), SIGTERM), 0);
  EXPECT_EQ(first.child->wait().value_or(-1), 0);
}

TEST(HeadlessProcess, CommandLineOptionsAreCheckedAndExplained) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // The start of the expected output; an empty string means that the output is not compared.
    std::string out;
  };
  // The refused values are a port above 65535, one that is no number, an empty one, and a resolve
  // rule with its address missing or given as a name.
  const Case cases[] = {
      {{"--port=99999"}, 2, ""},
      {{"--port=abc"}, 2, ""},
      {{"--port="}, 2, ""},
      {{"--gateway-port=70000"}, 2, ""},
      {{"--resolve=provider.example.test:443"}, 2, ""},
      {{"--resolve=provider.example.test:443:localhost"}, 2, ""},
      {{"--help"}, 0, "Usage: orbitane"},
      {{"--version"}, 0, "Orbitane 1.1.4\n"},
  };
  for (const auto& c : cases) {
    Launched p(c.args);
    ASSERT_TRUE(p.child);
    // Drained before the wait, since a program blocked on a full pipe would not end.
    p.read_all();
    EXPECT_EQ(p.child->wait().value_or(-1), c.code) << c.args[0];
    if (!c.out.empty()) {
      EXPECT_TRUE(p.out().starts_with(c.out)) << p.out();
    }
    EXPECT_EQ(p.out().find("is running at"), std::string::npos) << c.args[0];
  }
}

TEST(HeadlessProcess, AnUnknownOptionIsToldOnStandardErrorAndTheStartGoesOn) {
  // The first two extra options are unknown, while --run-flow is a known one and must not be
  // reported.
  Launched p({"--headless", "--port=0", "--gateway-port=0", "--verbose", "-x", "--run-flow=f1"}, true);
  ASSERT_TRUE(p.child);
  ASSERT_TRUE(p.bridge()) << p.out();
  ASSERT_EQ(::kill(p.child->pid(), SIGTERM), 0);
  EXPECT_EQ(p.child->wait().value_or(-1), 0);
  // The pattern cannot match anything, so the wait runs on to the end of the stream and the
  // absence check below sees the whole text.
  p.errors->wait_for(std::regex("(?!)"));
  EXPECT_NE(p.errors->text().find("orbitane: unknown option \"--verbose\" ignored\n"), std::string::npos) << p.errors->text();
  EXPECT_NE(p.errors->text().find("orbitane: unknown option \"-x\" ignored\n"), std::string::npos) << p.errors->text();
  EXPECT_EQ(p.errors->text().find("run-flow"), std::string::npos) << p.errors->text();
}

TEST(HeadlessProcess, ListsTheCommandsWithoutABodyAndExits) {
  Launched p({"--list-unimplemented"});
  ASSERT_TRUE(p.child);
  p.read_all();
  auto code = p.child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  std::string expected;
  // Plain commands come first, then plug-in keys, one name to a line; the program's output must
  // match this exactly, order included.
  for (auto name : app::unimplemented_commands()) (expected += name) += '\n';
  for (const auto& key : app::unimplemented_plugin_keys()) (expected += key) += '\n';
  EXPECT_EQ(p.out(), expected);
  EXPECT_EQ(p.out().find("plugin:"), std::string::npos) << "every plug-in key has a body";
  // The data folder also holds the log, so its absence shows that the list was printed without
  // starting the application.
  EXPECT_FALSE(std::filesystem::exists(p.home / "data" / "com.korv.orbitane")) << "the application was started";
}

}  // namespace
}  // namespace orbitane
