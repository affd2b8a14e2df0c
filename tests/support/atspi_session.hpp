#pragma once
// One accessibility desktop for a whole test program.
//
// libatspi connects once per process and cannot connect again, so every suite of a program that
// reads the accessibility tree must share one desktop: the sanitizer run executes the whole
// program in one process, where a suite's own second session would leave the others talking to a
// bus that is gone. Started on first use (Xvfb, openbox, D-Bus, the accessibility bus; exported to
// the environment), ended when the program exits. Call from the test thread.
#include <memory>

#include "core/result.hpp"
#include "platform/accessibility.hpp"
#include "support/desktop_session.hpp"
#include "support/uia_fixture.hpp"

namespace orbitane::test {

Result<DesktopSession*> shared_atspi_session();

// The fixture started on `session`, once `tree` shows its window; nullptr (with the test failed)
// when it did not come up.
std::unique_ptr<UiaFixture> visible_fixture(const DesktopSession& session, platform::Accessibility& tree,
                                            UiaFixture::Options options);

}  // namespace orbitane::test
