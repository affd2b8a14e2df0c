#pragma once
// A googletest fixture whose test suite shares one DesktopSession (started before the suite's
// first test, ended after its last), with a helper that starts probe windows on it.
//
//   class MyDesktopTest : public test::DesktopTest {};
//   TEST_F(MyDesktopTest, Something) { auto p = probe({.title = "A"}); ... session().display() ... }
#include <gtest/gtest.h>

#include <memory>

#include "support/desktop_session.hpp"
#include "support/x11_probe.hpp"

namespace orbitane::test {

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = DesktopSession::start(options());
    ASSERT_TRUE(s) << s.error();
    session_ = std::move(*s);
  }
  static void TearDownTestSuite() { session_.reset(); }
  void SetUp() override { ASSERT_NE(session_, nullptr) << "the desktop did not start"; }

  // The options the suite's session starts with; the defaults (two monitors, openbox, D-Bus).
  static DesktopSession::Options options() { return {}; }
  static DesktopSession& session() { return *session_; }

  // A probe window on the session; null (and the test failed) when it did not show.
  std::unique_ptr<ProbeWindow> probe(ProbeWindow::Options o) {
    auto p = ProbeWindow::start(*session_, std::move(o));
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
  }

 private:
  inline static std::unique_ptr<DesktopSession> session_;
};

}  // namespace orbitane::test
