// The real program in browser mode, as a user starts it.
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/process.hpp"
#include "support/child_output.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {

TEST(HeadlessProcess, ServesTheBridgeAndEndsCleanlyOnSigterm) {
  test::TempDir home;
  auto child = platform::ChildProcess::spawn(
      ORBITANE_EXE, {"--headless"},
      {.env = {{"HOME", home.path().string()},
               {"XDG_DATA_HOME", (home / "data").string()},
               {"XDG_CONFIG_HOME", (home / "config").string()},
               {"XDG_RUNTIME_DIR", home.path().string()}},
       .pipe_stdout = true});
  ASSERT_TRUE(child) << child.error();
  test::ChildOutput out(child->stdout_fd());
  std::smatch m;
  ASSERT_TRUE(out.wait_for(std::regex(R"(Orbitane is running at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)"), &m))
      << out.text();
  int port = std::stoi(m[1]);
  std::string token = m[2];

  httplib::Client c("127.0.0.1", port);
  auto r = c.Post("/ipc/greet", R"({"name":"x"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = c.Post("/ipc/no_such_command", {{"Authorization", "Bearer " + token}}, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("no_such_command"), std::string::npos) << r->body;

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  out.wait_for(std::regex("App exiting"));
  EXPECT_NE(out.text().find("[Lifecycle] App exiting, cleaning up managed services..."), std::string::npos) << out.text();

  std::ifstream logf(home / "data" / "com.korv.orbitane" / "logs" / "Orbitane.log");
  std::stringstream ss;
  ss << logf.rdbuf();
  EXPECT_NE(ss.str().find("[Lifecycle] App exiting"), std::string::npos);
}

}  // namespace
}  // namespace orbitane
