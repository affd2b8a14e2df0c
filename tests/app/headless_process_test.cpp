// The real program in browser mode, as a user starts it.
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {

// Reads the child's output until `re` matches or 20 s pass.
std::string read_until(int fd, const std::regex& re, std::smatch& m, std::string& buf) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::regex_search(buf, m, re)) return buf;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  std::regex_search(buf, m, re);
  return buf;
}

TEST(HeadlessProcess, ServesTheBridgeAndEndsCleanlyOnSigterm) {
  test::TempDir home;
  auto child = platform::ChildProcess::spawn(
      ORBITANE_EXE, {"--headless"},
      {.env = {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}},
       .pipe_stdout = true});
  ASSERT_TRUE(child) << child.error();
  std::string out;
  std::smatch m;
  read_until(child->stdout_fd(), std::regex(R"(Orbitane is running at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)"), m,
             out);
  ASSERT_FALSE(m.empty()) << out;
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
  read_until(child->stdout_fd(), std::regex("App exiting"), m, out);
  EXPECT_NE(out.find("[Lifecycle] App exiting, cleaning up managed services..."), std::string::npos) << out;

  std::ifstream logf(home / "data" / "com.korv.orbitane" / "logs" / "Orbitane.log");
  std::stringstream ss;
  ss << logf.rdbuf();
  EXPECT_NE(ss.str().find("[Lifecycle] App exiting"), std::string::npos);
}

}  // namespace
}  // namespace orbitane
