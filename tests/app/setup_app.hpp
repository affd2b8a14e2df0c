#pragma once
// The assembled application on the sim platform, its loop on a thread of its own, with the log
// lines of setup and after captured.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "app/run.hpp"
#include "platform/sim/registry.hpp"
#include "platform/sim/services.hpp"
#include "platform/sim/window_attributes.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/headless_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::test {

class SetupApp;

struct SetupAppOptions {
  std::vector<std::string> args;
  app::LaunchDelays delays{std::chrono::milliseconds(40), std::chrono::milliseconds(20)};
  // Runs after assembly, before the loop starts (inject failures here).
  std::function<void(SetupApp&)> before_run;
};

class SetupApp {
 public:
  explicit SetupApp(SetupAppOptions o = {}) {
    ::setenv("XDG_DATA_HOME", (data_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (data_ / "config").c_str(), 1);
    platform_ = platform::sim_platform();
    app::RunOptions ro;
    ro.program = "/opt/orbitane/orbitane";
    ro.args = std::move(o.args);
    ro.headless.announce = false;
    ro.headless.handle_signals = false;
    ro.headless.keep_emitted = true;
    ro.gateway.port = 0;
    ro.platform = platform_;
    ro.launch_delays = o.delays;
    auto a = app::assemble(ro);
    if (!a) throw std::runtime_error(a.error());
    app_ = std::move(*a);
    backend_ = &dynamic_cast<shell::HeadlessBackend&>(app_->backend());
    capture_ = std::make_unique<LogCapture>();  // after assembly: the build sets the log up anew
    if (o.before_run) o.before_run(*this);
    running_ = std::make_unique<RunningApp>(std::move(app_), app::on_run_event);
  }

  // Setup has run, and so has the desktop registration it starts in the background (whose last
  // step always writes a "[FileAssoc]" line), so no line of it comes later.
  bool set_up() const { return running_->set_up() && capture_->wait_for("[FileAssoc]"); }
  int join() { return running_->join(); }
  shell::App& app() { return app_ ? *app_ : running_->app(); }
  shell::HeadlessBackend& backend() { return *backend_; }
  platform::SimRegistry& registry() { return dynamic_cast<platform::SimRegistry&>(*platform_->registry); }
  platform::SimAssociationNotifier& notifier() {
    return dynamic_cast<platform::SimAssociationNotifier&>(*platform_->association_notifier);
  }
  platform::SimDesktopEntries& desktop_entries() {
    return dynamic_cast<platform::SimDesktopEntries&>(*platform_->desktop_entries);
  }
  platform::SimDeepLinks& deep_links() { return dynamic_cast<platform::SimDeepLinks&>(*platform_->deep_links); }
  platform::SimWindowAttributes& window_attributes() {
    return dynamic_cast<platform::SimWindowAttributes&>(*platform_->window_attributes);
  }
  std::shared_ptr<shell::HeadlessWindow> window(std::string_view label) {
    return std::dynamic_pointer_cast<shell::HeadlessWindow>(app().window(label));
  }
  std::vector<std::string> lines() const { return capture_->lines(); }
  // Runs f on the loop thread and waits; also a barrier behind work posted before it.
  void on_loop(std::function<void()> f) { running_->on_loop(std::move(f)); }
  // Waits until `n` events were emitted (at most 10 s).
  std::vector<std::pair<std::string, Json>> wait_events(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (backend_->emitted().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return backend_->emitted();
  }

 private:
  TempDir data_;
  std::shared_ptr<platform::Platform> platform_;
  std::unique_ptr<shell::App> app_;
  shell::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<LogCapture> capture_;
  std::unique_ptr<RunningApp> running_;
};

}  // namespace orbitane::test
