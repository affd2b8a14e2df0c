// Starts a desktop with the accessibility bus, prints its folder and waits to be killed: the tests
// end it with SIGKILL and check that nothing of the desktop lives on.
#include <unistd.h>

#include <cstdio>

#include "support/desktop_session.hpp"

int main() {
  orbitane::test::DesktopSession::Options o;
  o.monitors = 1;
  o.accessibility = true;
  auto s = orbitane::test::DesktopSession::start(o);
  if (!s) {
    std::printf("error: %s\n", s.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*s)->dir().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
