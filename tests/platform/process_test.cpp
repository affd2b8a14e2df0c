#include <filesystem>
#include <regex>
#include <set>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/child_output.hpp"

namespace orbitane::platform {
namespace {

// The descriptors above the standard three that this process hands to any child it starts.
std::set<int> inheritable_descriptors() {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
  }
  return out;
}

// A long-running child (the inference server) must not keep descriptors it was never given.
TEST(ChildProcess, ChildHoldsNoDescriptorOfItsOwnStart) {
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "ls -l /proc/self/fd; echo end"}, {.pipe_stdout = true});
  ASSERT_TRUE(child) << child.error();
  test::ChildOutput out(child->stdout_fd());
  ASSERT_TRUE(out.wait_for(std::regex("end\n")));
  EXPECT_EQ(child->wait().value_or(-1), 0);
  std::set<int> extra;
  const std::string& text = out.text();
  std::regex fd_line(R"( (\d+) -> (.*)\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), fd_line); it != std::sregex_iterator(); ++it) {
    int fd = std::stoi((*it)[1]);
    // Skips the listing's own handle on the folder it lists.
    if (fd > 2 && !(*it)[2].str().starts_with("/proc/")) extra.insert(fd);
  }
  EXPECT_EQ(extra, inheritable_descriptors()) << text;
}

}  // namespace
}  // namespace orbitane::platform
