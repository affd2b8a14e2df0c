/*
 * Builds the application from its hooks, backend and runtime, then runs its event loop and passes
 * page calls, events and window changes between them. AppBuilder::build() fills an App and starts
 * the backend; run() then creates the start-up windows, calls the setup hook and sets ready_. A
 * page's call passes the access check, then goes to the off-loop handler or is posted to the loop,
 * where the command handler runs. windows_mu_ guards both the window map and the tray, while
 * ready_, exiting_ and loop_calls_ are atomics because invoke() reads them on the calling thread.
 */
#include "shell/app.hpp"

#include <cstdio>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "shell/headless/headless_backend.hpp"

namespace orbitane::shell {

// The pages go first: a job reporting to one sees its channel fail and stops, so joining the
// runtime does not wait for it to run to its end. Work abandoned at the quit deadline is waited
// for here: it may still use the application.
App::~App() {
  backend_->shutdown();
  runtime_->shutdown();
}

std::filesystem::path App::app_data_dir() const { return paths::app_data_dir(config_.identifier); }

std::filesystem::path App::log_dir() const { return paths::app_log_dir(config_.identifier); }

// The shared pointer keeps the window object alive for the caller even if its label is dropped
// from the map meanwhile.
std::shared_ptr<Window> App::window(std::string_view label) const {
  std::shared_lock lk(windows_mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> App::window_labels() const {
  std::shared_lock lk(windows_mu_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

Result<std::shared_ptr<Window>> App::create_window(const WindowConfig& config) {
  // Held from the label check to the insertion, so two callers with one label cannot both pass.
  // The backend's create_window must therefore not call back into window() or window_destroyed()
  // on this thread: the mutex is not recursive.
  std::unique_lock lk(windows_mu_);
  if (windows_.contains(config.label)) return fail("a window with the label `{}` already exists", config.label);
  auto w = backend_->create_window(config);
  if (!w) return w;
  windows_.emplace(config.label, *w);
  lk.unlock();
  // The start-up windows are made before any page could hear of them.
  if (ready_) backend_->emit(kWindowCreatedEvent, Json{{"label", config.label}});
  return w;
}

void App::window_destroyed(const Window& window) {
  std::string label = window.label();
  {
    std::unique_lock lk(windows_mu_);
    auto it = windows_.find(label);
    // Compares the object, not just the label, so a late report about an old window leaves its
    // successor alone. A window already dropped by remove_window() also ends here, without hooks
    // or event.
    if (it == windows_.end() || it->second.get() != &window) return;
    windows_.erase(it);
  }
  // The lock is released by now, so the hooks may look up or create windows.
  if (page_hooks_.page_gone) page_hooks_.page_gone(label);
  if (page_hooks_.window_gone) page_hooks_.window_gone(label);
  backend_->emit(kWindowDestroyedEvent, Json{{"label", label}});
}

bool App::close_requested(std::string_view label) {
  backend_->emit_to(label, kCloseRequestedEvent, Json{{"label", label}});
  // Without a hook the answer is false and the window closes.
  return page_hooks_.takes_close && page_hooks_.takes_close(label);
}

void App::page_replaced(std::string_view label) {
  if (page_hooks_.page_gone) page_hooks_.page_gone(label);
}

void App::remove_window(std::string_view label) {
  std::unique_lock lk(windows_mu_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

Result<std::shared_ptr<TrayIcon>> App::create_tray(TrayConfig config) {
  auto t = backend_->create_tray(std::move(config));
  if (t) {
    std::unique_lock lk(windows_mu_);
    tray_ = *t;
  }
  return t;
}

std::shared_ptr<TrayIcon> App::tray() const {
  std::shared_lock lk(windows_mu_);
  return tray_;
}

void App::emit(std::string_view event, const Json& payload) { backend_->emit(event, payload); }
void App::emit_ordered(std::string_view event, const OrderedJson& payload) { backend_->emit_ordered(event, payload); }
void App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  backend_->emit_to(label, event, payload);
}

void App::invoke(Invoke inv) {
  // Runs on the calling thread ahead of both routes, so a refused call reaches neither handler.
  if (access_) {
    if (auto refusal = access_(inv)) {
      inv.responder.answer(fail_text(std::move(*refusal)));
      return;
    }
  }
  // Once the loop serves calls and until the application ends; a call waiting for the loop keeps
  // every later call behind it.
  if (off_loop_ && ready_ && !exiting_ && loop_calls_.load() == 0 && off_loop_(*this, inv)) return;
  // Counted before posting and uncounted only after the handler returns. With call A waiting
  // (count 1), a call B that could skip the loop is posted behind it (count 2); once both are
  // handled the count is 0 and the next call may skip again.
  ++loop_calls_;
  backend_->post([this, inv = std::move(inv)]() mutable {
    // Copied first, because the handler gets the call by reference and may move its parts away,
    // yet an untaken call still needs its name and responder.
    Responder responder = inv.responder;
    std::string name = inv.command;
    bool taken = handler_ && handler_(*this, inv);
    --loop_calls_;
    if (!taken) responder.answer(fail("Command {} not found", name));
  });
}

void App::exit(int code) {
  // The first caller wins: exit(0) followed by exit(3) ends with code 0.
  if (exiting_.exchange(true)) return;
  backend_->post([this, code] {
    exit_code_ = code;
    if (on_event_) on_event_(*this, RunEvent::exit_requested);
    if (on_event_) on_event_(*this, RunEvent::exit);
    backend_->stop();
  });
}

int App::run(RunEventHandler on_event) {
  on_event_ = std::move(on_event);
  backend_->run_loop([this] {
    for (const auto& wc : config_.windows) {
      if (!wc.create_at_startup) continue;
      if (auto w = create_window(wc); !w) {
        log::errf("error while running application: cannot create window `{}`: {}", wc.label, w.error());
        exit_code_ = 1;
        backend_->stop();
        return;
      }
    }
    if (setup_) {
      if (auto st = setup_(*this); !st) {
        log::errf("error while running application: setup failed: {}", st.error());
        exit_code_ = 1;
        // Makes a later exit() return at once, so it can neither replace the code 1 nor send run
        // events.
        exiting_ = true;
        backend_->stop();
        return;
      }
    }
    // Set only after the setup hook succeeds; until then each call goes through the loop and new
    // windows are not announced.
    ready_ = true;
    if (on_event_) on_event_(*this, RunEvent::ready);
  });
  // The destructor calls both shutdowns again, so each has to tolerate a second call.
  backend_->shutdown();
  abandoned_ = !runtime_->shutdown(quit_deadline_);
  // Comes after the runtime's shutdown so that lines logged by work that was just finishing are
  // written too.
  log::flush();
  return exit_code_;
}

namespace {

// The logging plug-in: level, file size, files kept and targets from its configuration; the file
// lives in the application's log folder under the product's name.
void apply_log_plugin(const PluginSpec& p, const App& app) {
  const Json& c = p.config;
  log::Config lc;
  std::string level = c.value("level", "info");
  // An unknown level name counts as info.
  lc.level = level == "trace"   ? log::Level::trace
             : level == "debug" ? log::Level::debug
             : level == "warn"  ? log::Level::warn
             : level == "error" ? log::Level::error
                                : log::Level::info;
  lc.max_file_size = c.value("max_file_size", std::size_t{2'000'000});
  lc.max_files = c.value("rotation_keep", std::size_t{5});
  lc.to_stdout = false;
  if (auto t = c.find("targets"); t != c.end() && t->is_array()) {
    for (const auto& target : *t) {
      if (target == "stdout") lc.to_stdout = true;
      if (target == "log_dir") lc.dir = app.log_dir();
    }
  }
  lc.file_name = (app.config().product_name.empty() ? app.config().identifier : app.config().product_name) + ".log";
  log::init(lc);
}

}  // namespace

AppBuilder::AppBuilder() = default;

AppBuilder& AppBuilder::plugin(PluginSpec spec) {
  plugins_.push_back(std::move(spec));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::off_loop_handler(OffLoopHandler handler) {
  off_loop_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::access_check(AccessCheck check) {
  access_ = std::move(check);
  return *this;
}
AppBuilder& AppBuilder::backend(std::unique_ptr<Backend> backend) {
  backend_ = std::move(backend);
  return *this;
}
AppBuilder& AppBuilder::runtime_options(Runtime::Options options) {
  runtime_options_ = options;
  return *this;
}
AppBuilder& AppBuilder::quit_deadline(std::chrono::milliseconds deadline) {
  quit_deadline_ = deadline;
  return *this;
}

// The builder's hooks, plug-ins and backend are moved out, so one builder serves for one build.
Result<std::unique_ptr<App>> AppBuilder::build(AppConfig config) {
  std::unique_ptr<App> app(new App());
  app->config_ = std::move(config);
  // The pages' own policies, where the application set none for the same path.
  for (auto& [path, policy] : page_policies(app->config_.assets.get(), app->config_.pages_dir))
    app->config_.asset_policies.emplace(path, std::move(policy));
  app->plugins_ = std::move(plugins_);
  app->setup_ = std::move(setup_);
  app->handler_ = std::move(handler_);
  app->off_loop_ = std::move(off_loop_);
  app->access_ = std::move(access_);
  app->backend_ = backend_ ? std::move(backend_) : std::make_unique<HeadlessBackend>();
  app->runtime_ = std::make_unique<Runtime>(runtime_options_);
  app->quit_deadline_ = quit_deadline_;
  // The log is set up before the backend starts, so messages from its start already follow the
  // configured level and targets.
  for (const auto& p : app->plugins_) {
    if (p.kind == "log") apply_log_plugin(p, *app);
  }
  // Last, because the backend receives the application and may use its configuration and runtime.
  // On failure the App is destroyed here, which shuts both down.
  if (auto st = app->backend_->start(*app); !st) return fail_text(st.error());
  return app;
}

}  // namespace orbitane::shell
