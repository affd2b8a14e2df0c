// The GTK fixture on a private desktop with an accessibility bus, for the benchmarks that read its
// tree through the service and through libatspi directly. Any step that fails ends the benchmark
// with a message naming it.
#pragma once

#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/accessibility.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/desktop_session.hpp"
#include "support/uia_fixture.hpp"

namespace orbitane::bench {

[[noreturn]] inline void die(const char* bench, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", bench, why.c_str());
  std::exit(1);
}

struct FixtureDesktop {
  std::unique_ptr<test::DesktopSession> session;
  std::unique_ptr<test::UiaFixture> fixture;
  std::shared_ptr<platform::X11Display> display;
  std::shared_ptr<platform::TopLevelWindows> windows;
  std::shared_ptr<platform::Accessibility> tree;
  platform::Element frame;  // the fixture's window, once the tree shows it
};

inline FixtureDesktop start_fixture_desktop(const char* bench, std::vector<std::string> scenes) {
  FixtureDesktop d;
  test::DesktopSession::Options o;
  o.monitors = 1;
  o.accessibility = true;
  auto s = test::DesktopSession::start(o);
  if (!s) die(bench, s.error());
  d.session = std::move(*s);
  d.session->export_environment();
  auto f = test::UiaFixture::start(*d.session, {.title = "Bench Fixture", .scenes = std::move(scenes)});
  if (!f) die(bench, f.error());
  d.fixture = std::move(*f);
  d.display = platform::x11_display({d.session->display()});
  d.windows = platform::make_linux_top_level_windows(d.display);
  d.tree = platform::make_linux_accessibility(d.windows);
  auto frame = d.fixture->wait_visible(*d.tree);
  if (!frame) die(bench, frame.error());
  d.frame = *frame;
  return d;
}

// The fixture's application as libatspi alone sees it (a reference the caller releases), or null.
// libatspi is initialised by the service by then; its thread must be idle while this runs.
inline AtspiAccessible* raw_fixture_app(const FixtureDesktop& d) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  for (gint i = 0, n = atspi_accessible_get_child_count(desktop, nullptr); i < n && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (atspi_accessible_get_process_id(app, nullptr) == d.fixture->pid()) found = app;
    else g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

}  // namespace orbitane::bench
