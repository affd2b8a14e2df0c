// A private desktop for the web end-to-end tests, which cannot start one themselves:
//
//   orbitane_web_desktop
//
// Starts a DesktopSession of one 1920x1080 monitor (Xvfb, openbox, D-Bus), prints one JSON line
// {"dir": ..., "env": {...}} with the variables a program needs to live on it, and keeps it until
// its standard input ends (the test closes it, or dies). Programs the test starts with that
// environment are ended with the session.
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "support/desktop_session.hpp"

int main() {
  orbitane::test::DesktopSession::Options o;
  o.monitors = 1;
  auto s = orbitane::test::DesktopSession::start(o);
  if (!s) {
    std::printf("%s\n", nlohmann::json{{"error", s.error()}}.dump().c_str());
    return 1;
  }
  nlohmann::json env = nlohmann::json::object();
  for (const auto& [k, v] : (*s)->environment()) env[k] = v;
  std::printf("%s\n", nlohmann::json{{"dir", (*s)->dir().string()}, {"env", env}}.dump().c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
