#pragma once
// An application on the desktop shell (GTK + WebKit) under a private desktop, for tests.
//
// GTK opens one display per process, so every desktop-shell test of a test program shares one
// DesktopSession (desktop_shell_session(), started on first use, its environment exported into
// the process) and one GTK thread on which the applications are built and run, one after another.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "support/desktop_session.hpp"

namespace orbitane::test {

// WebKit starts its web processes itself; under the sanitizers of this build they do not come up
// (the test process is instrumented, WebKit's programs are not), so the tests that load pages are
// skipped there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kWebViewsRun = false;
#else
inline constexpr bool kWebViewsRun = true;
#endif
#define ORBITANE_SKIP_WITHOUT_WEB_VIEWS() \
  if (!::orbitane::test::kWebViewsRun) GTEST_SKIP() << "web views do not start under the sanitizers"

// The desktop of this program's desktop-shell tests; null (with the reason in `error`) when it
// cannot be started.
DesktopSession* desktop_shell_session(std::string* error = nullptr);

// The desktop of a typed suite's kind that runs GTK in the test process (suite_desktop.hpp's
// shape): desktop_shell_session(), shared by the whole program.
struct ShellDesktop {
  inline static DesktopSession* session = nullptr;
  static void set_up() {
    std::string why;
    session = desktop_shell_session(&why);
    ASSERT_NE(session, nullptr) << why;
  }
  static void tear_down() {}
};

// Waits until a window titled `title` shows on `display` (a dialog that is about to answer input);
// false when none did within `timeout`.
bool wait_window_shown(const std::string& display, const std::string& title,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

class RunningDesktopApp {
 public:
  // Builds the app on the GTK thread with `make` (which gets the backend options to use: quiet,
  // website data in a folder of its own) and runs it; returns once setup has run. `make` returns
  // the built application or its error; error() then says it. The options carry the monitors of
  // the test desktop.
  using Make = std::function<Result<std::unique_ptr<shell::App>>(shell::GtkOptions)>;
  explicit RunningDesktopApp(Make make);
  ~RunningDesktopApp();  // exits the app and waits for its loop to end

  bool ok() const { return app_ != nullptr && set_up_; }
  const std::string& error() const { return error_; }
  shell::App& app() { return *app_; }
  shell::GtkBackend& backend() { return *backend_; }

  // The page's answer to `script` (the body of an async function).
  Result<Json> js(const std::string& label, const std::string& script,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the window's page has loaded.
  Status wait_page(const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Polls `script` until it answers true.
  bool wait_js(const std::string& label, const std::string& script,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int join();

 private:
  std::unique_ptr<shell::App> app_;
  shell::GtkBackend* backend_ = nullptr;
  std::string error_;
  bool set_up_ = false;
  std::shared_ptr<struct DesktopRun> run_;
};

}  // namespace orbitane::test
