#pragma once
// The application shell: plug-ins, windows by label, shared states by type, events to all
// windows, per-call channels, the setup hook, run events and the command handler. It knows nothing
// of what the application does.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "shell/backend.hpp"
#include "shell/config.hpp"
#include "shell/invoke.hpp"
#include "shell/states.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace orbitane::shell {

enum class RunEvent { ready, exit_requested, exit };

class App;
using SetupHook = std::function<Status(App&)>;
// Takes the call when the name is its own (and then answers through inv.responder exactly once);
// returns false to leave it, and the shell answers "Command <name> not found".
using InvokeHandler = std::function<bool(App&, Invoke&)>;
// Tried on the calling thread before a call goes to the loop: takes (as an InvokeHandler does) a
// call whose command never runs on the loop thread, only sends it on to where it runs; false
// leaves the call, untouched, to the loop.
using OffLoopHandler = std::function<bool(App&, Invoke&)>;
// Returns the refusal text, or nothing to let the call through (and may then note on the call
// what its grants carry, Invoke::scopes).
using AccessCheck = std::function<std::optional<std::string>(Invoke&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;
// What the application keeps for windows' pages: whether a window's page takes its close
// requests (it listens for them and closes the window itself when it wants to), and what to let
// go once a window's page is gone (the window closed, or another document loaded in it), and once
// the window itself is gone.
struct PageHooks {
  std::function<bool(std::string_view label)> takes_close;
  std::function<void(std::string_view label)> page_gone;
  std::function<void(std::string_view label)> window_gone;
};

class App final : public EventEmitter {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const { return config_; }
  const std::vector<PluginSpec>& plugins() const { return plugins_; }
  Backend& backend() { return *backend_; }
  Runtime& runtime() { return *runtime_; }

  // The shell's application data folder (roaming data folder / identifier) and log folder.
  std::filesystem::path app_data_dir() const;
  std::filesystem::path log_dir() const;

  // Windows by label. window() is null when no window has that label.
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // Creates a window; refuses a label already in use.
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);
  // Forgets a closed window.
  void remove_window(std::string_view label);
  // Called by the backend once `window` has closed: forgets it (unless its label was taken again
  // meanwhile) and sends "orbitane://destroyed" with its label to every page. Thread-safe.
  void window_destroyed(const Window& window);
  // A close request for the window labelled `label` (its close button, the window plug-in's
  // close): "orbitane://close-requested" goes to the window's pages. True when its page takes
  // close requests (the window stays; the page decides), false when the window is to close.
  // Thread-safe.
  bool close_requested(std::string_view label);
  // Called by the backend when a window's page gave way to another document. Thread-safe.
  void page_replaced(std::string_view label);
  // Set before run().
  void set_page_hooks(PageHooks hooks) { page_hooks_ = std::move(hooks); }

  Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config);
  std::shared_ptr<TrayIcon> tray() const;

  // EventEmitter: to every window.
  void emit(std::string_view event, const Json& payload) override;
  void emit_ordered(std::string_view event, const OrderedJson& payload) override;
  // To the pages of the window labelled `label` only.
  void emit_to(std::string_view label, std::string_view event, const Json& payload);

  template <class T>
  bool manage(std::shared_ptr<T> value) { return states_.manage<T>(std::move(value)); }
  template <class T>
  std::shared_ptr<T> state() const { return states_.get<T>(); }

  Result<ProgressChannelPtr> channel(const Json& reference, std::string_view window) {
    return backend_->channel(reference, window);
  }

  void run_on_main(std::function<void()> f) { backend_->post(std::move(f)); }
  bool on_main_thread() const { return backend_->on_loop_thread(); }

  // A call from a page: the access check, then the command handler on the event-loop thread.
  // A call the off-loop handler takes skips the loop, but only while no call is waiting for the
  // loop: a call never starts ahead of one made before it.
  void invoke(Invoke inv);

  // Asks the application to end with `code`: the Exit run event reaches the handler on the loop
  // thread, then the loop ends and run() returns. Thread-safe; later calls are ignored.
  void exit(int code);
  // The code exit() was asked for (0 before that).
  int exit_code() const { return exit_code_; }

  // Runs the event loop: creates the start-up windows, calls the setup hook, then serves until
  // exit. At the end the pages are let go, running work sees the runtime's cancel token, and work
  // still running at the quit deadline is abandoned (abandoned_work() then says so, and the
  // process should end without destroying the application). Returns the exit code (non-zero when
  // setup failed).
  int run(RunEventHandler on_event);
  bool abandoned_work() const { return abandoned_; }
  std::chrono::milliseconds quit_deadline() const { return quit_deadline_; }

 private:
  friend class AppBuilder;
  App() = default;

  AppConfig config_;
  std::vector<PluginSpec> plugins_;
  SetupHook setup_;
  InvokeHandler handler_;
  OffLoopHandler off_loop_;
  AccessCheck access_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Runtime> runtime_;
  std::atomic<std::size_t> loop_calls_{0};  // calls posted to the loop and not yet handled there
  StateRegistry states_;
  mutable std::shared_mutex windows_mu_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  std::shared_ptr<TrayIcon> tray_;
  RunEventHandler on_event_;
  PageHooks page_hooks_;
  std::atomic<bool> exiting_{false};
  std::atomic<bool> ready_{false};  // the start-up windows are made
  std::atomic<int> exit_code_{0};
  std::chrono::milliseconds quit_deadline_{5000};
  bool abandoned_ = false;
};

class AppBuilder {
 public:
  AppBuilder();
  AppBuilder& plugin(PluginSpec spec);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& off_loop_handler(OffLoopHandler handler);
  AppBuilder& access_check(AccessCheck check);
  AppBuilder& backend(std::unique_ptr<Backend> backend);
  AppBuilder& runtime_options(Runtime::Options options);
  // How long the end of run() waits for running work (default 5 s).
  AppBuilder& quit_deadline(std::chrono::milliseconds deadline);
  const std::vector<PluginSpec>& plugins() const { return plugins_; }

  // Builds the application from the context; the backend's start() runs here.
  Result<std::unique_ptr<App>> build(AppConfig config);

 private:
  std::vector<PluginSpec> plugins_;
  SetupHook setup_;
  InvokeHandler handler_;
  OffLoopHandler off_loop_;
  AccessCheck access_;
  std::unique_ptr<Backend> backend_;
  Runtime::Options runtime_options_;
  std::chrono::milliseconds quit_deadline_{5000};
};

}  // namespace orbitane::shell
