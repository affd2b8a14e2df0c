// The clipboard's contract (platform/clipboard.hpp), held by the X11 clipboard on a private X
// server and by the memory one alike.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_desktop.hpp"
#include "platform/sim/clipboard.hpp"
#include "support/suite_desktop.hpp"

namespace orbitane::platform {
namespace {

using namespace std::string_literals;

struct SimKind : test::NoDesktop {
  static std::shared_ptr<Clipboard> make() { return make_sim_clipboard(); }
};

// An X server alone: the clipboard needs neither a window manager nor a bus.
struct X11Kind : test::SuiteDesktop<X11Kind> {
  static test::DesktopSession::Options options() { return test::DesktopSession::x_only(); }
  static std::shared_ptr<Clipboard> make() { return make_linux_clipboard(x11_display({session->display()})); }
};

template <class Kind>
class ClipboardContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Kind::set_up(); }
  static void TearDownTestSuite() { Kind::tear_down(); }
  void SetUp() override { clipboard_ = Kind::make(); }
  std::shared_ptr<Clipboard> clipboard_;
};

using Kinds = ::testing::Types<SimKind, X11Kind>;
TYPED_TEST_SUITE(ClipboardContract, Kinds);

// Each text comes back whole: the empty one, other scripts, NUL inside, more than one X property.
TYPED_TEST(ClipboardContract, TextComesBackWhole) {
  auto& c = *this->clipboard_;
  for (const std::string& text : {""s, "plain"s, "你好 ✓ émoji 🚀"s, "a\0b\0"s, std::string(600 * 1024, 'x')}) {
    auto w = c.write_text(text);
    ASSERT_TRUE(w) << w.error().detail;
    auto r = c.read_text();
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(*r, text) << text.size();
  }
}

// Files replace the text (and hold no text of their own); a text replaces the files.
TYPED_TEST(ClipboardContract, FilesAndTextReplaceEachOther) {
  auto& c = *this->clipboard_;
  ASSERT_TRUE(c.write_text("before"));
  const std::vector<std::filesystem::path> files = {"/tmp/a b.txt", "/tmp/ü;'x"};
  auto w = c.write_files(files);
  ASSERT_TRUE(w) << w.error().detail;
  auto r = c.read_text();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClipboardError::Kind::no_text);
  ASSERT_TRUE(c.write_files({}));
  EXPECT_EQ(c.read_text().error().kind, ClipboardError::Kind::no_text);
  ASSERT_TRUE(c.write_text("after"));
  EXPECT_EQ(c.read_text().value(), "after");
}

// Writers and readers on several threads at once: every read sees one whole text that was written.
TYPED_TEST(ClipboardContract, ConcurrentWritesAndReadsSeeWholeTexts) {
  auto& c = *this->clipboard_;
  ASSERT_TRUE(c.write_text("start"));
  std::set<std::string> written = {"start"};
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 10; ++i) written.insert("text " + std::to_string(t) + "." + std::to_string(i));
  }
  std::vector<std::string> seen[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(c.write_text("text " + std::to_string(t) + "." + std::to_string(i)));
        auto r = c.read_text();
        EXPECT_TRUE(r);
        if (r) seen[t].push_back(*r);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& list : seen) {
    for (const auto& s : list) EXPECT_TRUE(written.contains(s)) << s;
  }
}

}  // namespace
}  // namespace orbitane::platform
