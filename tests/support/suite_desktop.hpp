#pragma once
// The private desktop of one kind of a typed (contract) suite: started before the suite's first
// test, ended after its last. A kind names its options and derives from it:
//
//   struct X11Kind : test::SuiteDesktop<X11Kind> {
//     static test::DesktopSession::Options options() { return test::DesktopSession::x_only(); }
//     std::shared_ptr<X11Display> display = x11_display({session->display()});
//   };
//   template <class Kind> class MyContract : public ::testing::Test {
//     static void SetUpTestSuite() { Kind::set_up(); }
//     static void TearDownTestSuite() { Kind::tear_down(); }
//   };
#include <gtest/gtest.h>

#include <memory>

#include "support/desktop_session.hpp"

namespace orbitane::test {

template <class Kind>
struct SuiteDesktop {
  inline static std::unique_ptr<DesktopSession> session;
  static void set_up() {
    auto s = DesktopSession::start(Kind::options());
    ASSERT_TRUE(s) << s.error();
    session = std::move(*s);
  }
  static void tear_down() { session.reset(); }
};

// What a kind without a desktop of its own does before and after its suite: nothing.
struct NoDesktop {
  static void set_up() {}
  static void tear_down() {}
};

}  // namespace orbitane::test
