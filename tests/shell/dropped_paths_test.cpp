// The paths of dropped files from the URI list the desktop hands over.
#include "shell/dropped_paths.hpp"

#include <gtest/gtest.h>

namespace orbitane::shell {
namespace {

TEST(DroppedPaths, LocalFileUrisBecomeTheirPathsAndOthersAreLeftOut) {
  using namespace std::string_literals;
  const std::vector<std::string_view> uris = {
      "file:///home/ann/report.pdf",
      "file:///home/ann/%E6%8A%A5%E5%91%8A%20v2.docx\r\n",
      "FILE://localhost/tmp/a%23b",
      "file://otherhost/share/x",
      "https://example.com/a.png",
      "file:///tmp/bad%2",
      "file:///tmp/bad%zz",
      "file:///tmp/nul%00name",
      "file:relative",
      "",
  };
  EXPECT_EQ(dropped_paths(uris), (std::vector<std::string>{"/home/ann/report.pdf", "/home/ann/报告 v2.docx", "/tmp/a#b"}));
}

}  // namespace
}  // namespace orbitane::shell
