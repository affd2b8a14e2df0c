#pragma once
// What a windowing backend provides to the application shell: the event loop on the main thread,
// windows, the tray icon, events to pages, per-call channels and the bridge that carries page calls
// to App::invoke. Two backends exist: browser mode (headless/) and the desktop one.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"
#include "shell/config.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace orbitane::shell {

class App;

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once by AppBuilder::build before the loop runs (opens the page bridge). An error makes
  // the build fail.
  virtual Status start(App& app) = 0;
  // Runs the event loop on the calling thread: first `on_ready`, then posted work, until stop().
  virtual void run_loop(const std::function<void()>& on_ready) = 0;
  // Queues f to run on the loop thread. Thread-safe; after stop() the work is dropped.
  virtual void post(std::function<void()> f) = 0;
  // Ends run_loop after the work running now. Thread-safe.
  virtual void stop() = 0;
  virtual bool on_loop_thread() const = 0;
  // Releases what start() opened; called after the loop has ended.
  virtual void shutdown() = 0;

  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config) = 0;
  // Sends an event to every page. Thread-safe, does not block on slow pages.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // The same with the payload's keys in their declared order; the default sends them ascending.
  virtual void emit_ordered(std::string_view event, const OrderedJson& payload) { emit(event, Json(payload)); }
  // Sends an event to the pages of the one window labelled `label` (nothing when there is none).
  // Thread-safe, does not block on slow pages.
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // Whether a page origin is one of the application's own pages (as the backend serves them).
  // Thread-safe.
  virtual bool is_own_origin(std::string_view origin) const = 0;
  // The monitors of the desktop, the primary one first; browser mode has one of its own.
  virtual Result<std::vector<MonitorInfo>> monitors() const = 0;
  // Where the pointer is, in physical pixels of the desktop; browser mode has no pointer of its own.
  virtual Result<PhysicalPosition> cursor_position() const = 0;
  // The channel a page of window `window` created for one call, from the reference it sent as an
  // argument; a reference to another window's pages is refused.
  virtual Result<ProgressChannelPtr> channel(const Json& reference, std::string_view window) = 0;
};

}  // namespace orbitane::shell
