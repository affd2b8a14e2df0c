/*
 * Starts the shared desktop on the first call and hands out a plain pointer, while a static keeps
 * ownership; a failed start is not remembered, so the next call tries again.
 */
#include "support/atspi_session.hpp"

#include <gtest/gtest.h>

namespace orbitane::test {

Result<DesktopSession*> shared_atspi_session() {
  static std::unique_ptr<DesktopSession> session;
  if (!session) {
    DesktopSession::Options o;
    o.monitors = 1;
    o.accessibility = true;
    auto s = DesktopSession::start(o);
    if (!s) return std::unexpected(s.error());
    session = std::move(*s);
    session->export_environment();
  }
  return session.get();
}

std::unique_ptr<UiaFixture> visible_fixture(const DesktopSession& session, platform::Accessibility& tree,
                                            UiaFixture::Options options) {
  auto f = UiaFixture::start(session, std::move(options));
  EXPECT_TRUE(f) << f.error();
  // EXPECT_TRUE only records the failure and goes on, so the empty result has to be caught here.
  if (!f) return nullptr;
  auto shown = (*f)->wait_visible(tree);
  EXPECT_TRUE(shown) << shown.error();
  return shown ? std::move(*f) : nullptr;
}

}  // namespace orbitane::test
