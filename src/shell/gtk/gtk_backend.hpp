#pragma once
// The desktop shell: GTK 3 windows on an X11 display, one WebKit web view per window.
//
// - The GTK main loop runs on the thread that calls run_loop (the process's main thread in the
//   program); every GTK and WebKit call is made there. Window methods called from other threads
//   are carried over to it and waited for.
// - All web views share one web context with persistent website data under the application's
//   data folder, so local storage (one origin for every page) survives restarts and is shared by
//   all windows.
// - The application's pages come from the asset store through the scheme "app"
//   ("app://localhost/index.html"); files through the scheme "asset" ("asset://localhost/<path>",
//   percent-encoded), admitted by GtkOptions::asset_access for the requesting window. Both are
//   secure and CORS-enabled.
// - The global API scripts are injected into the top frame of every document before its own
//   scripts, each wrapped in a function that hands it the window's label, its channel stream id
//   and a per-window key. A page calls through the script message handler "orbitane"
//   (postMessage({key, cmd, payload}) answers {"ok": value} or {"err": text}); a message without
//   the window's key (a sub-frame's) is refused. Who calls is known natively: the window whose web
//   view received the message, and the origin of the document it shows at that moment.
// - Events and channel messages reach a page through window.__ORBITANE_DELIVER__ (defined by the
//   core script) as the bridge messages of browser mode: {"event", "payload"},
//   {"channel", "message"}.
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/monitors.hpp"
#include "shell/backend.hpp"

namespace orbitane::shell {

inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://localhost";
inline constexpr std::string_view kAssetScheme = "asset";

struct GtkOptions {
  // The X display to open; empty: $DISPLAY.
  std::string display;
  bool handle_signals = true;  // SIGINT/SIGTERM end the application
  // Where website data (local storage, caches) is kept; empty: "<app data folder>/webview".
  std::filesystem::path website_data_dir;
  // The file a window's page may read through the asset scheme (the path as the page wrote it),
  // or the refusal text; unset: every asset request is refused.
  std::function<Result<std::filesystem::path>(std::string_view label, std::string_view path)> asset_access;
  bool keep_emitted = false;  // keep every emitted event for emitted() (tests)
  // The monitors of `display` (the platform's); start() fails without them.
  std::shared_ptr<platform::Monitors> monitors;
};

class GtkShellWindow;
class GtkTray;

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkOptions options = {});
  ~GtkBackend() override;

  // Whether a display can be opened (without opening GTK on it for good).
  static bool display_available(const std::string& display = {});

  Status start(App& app) override;
  void run_loop(const std::function<void()>& on_ready) override;
  void post(std::function<void()> f) override;
  void stop() override;
  bool on_loop_thread() const override;
  void shutdown() override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config) override;
  void emit(std::string_view event, const Json& payload) override;
  void emit_ordered(std::string_view event, const OrderedJson& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  bool is_own_origin(std::string_view origin) const override;
  Result<std::vector<MonitorInfo>> monitors() const override;
  Result<PhysicalPosition> cursor_position() const override;
  Result<ProgressChannelPtr> channel(const Json& reference, std::string_view window) override;

  App* app() const { return app_; }
  const GtkOptions& options() const { return options_; }

  // Runs `script` in the top frame of the window's page as the body of an async function and
  // answers its value as JSON (undefined: null), or the script's error. Waits for the answer: not
  // for the loop thread. Tests and benchmarks drive pages with it.
  Result<Json> run_javascript(std::string_view label, std::string_view script,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Events emitted so far, in order (kept only with `keep_emitted`); events to one window are
  // recorded as "<label>><event>".
  std::vector<std::pair<std::string, Json>> emitted() const;

  // Runs f on the loop thread and waits for its value; an error when the loop has ended.
  template <class F>
  auto on_loop(F&& f) -> decltype(f());

  // ---- used by the windows
  void deliver_to(GtkShellWindow& w, const std::string& message);
  void forget(GtkShellWindow& w);
  std::uint64_t next_stream() { return next_stream_++; }
  struct Context;
  Context& context() { return *ctx_; }

 private:
  void deliver_all(const std::string& message);
  void record(std::string event, Json payload);

  GtkOptions options_;
  App* app_ = nullptr;
  std::unique_ptr<Context> ctx_;
  std::atomic<std::thread::id> loop_thread_{};
  std::mutex loop_mu_;
  bool loop_running_ = false, loop_ended_ = false;
  std::vector<std::function<void()>> early_;  // posted before the loop ran; under loop_mu_
  mutable std::mutex windows_mu_;
  std::map<std::uint64_t, std::shared_ptr<GtkShellWindow>> windows_;  // by stream id
  std::atomic<std::uint64_t> next_stream_{1};
  std::vector<std::shared_ptr<GtkTray>> trays_;  // loop thread
  mutable std::mutex emitted_mu_;
  std::vector<std::pair<std::string, Json>> emitted_;
  std::once_flag shutdown_once_;
};

namespace gtk_detail {
// Queues f on the loop (or drops it when the loop has ended, destroying it).
void post_to_loop(GtkBackend& b, std::function<void()> f);
}  // namespace gtk_detail

template <class F>
auto GtkBackend::on_loop(F&& f) -> decltype(f()) {
  using R = decltype(f());
  if (on_loop_thread()) return f();
  auto done = std::make_shared<std::promise<R>>();
  auto answer = done->get_future();
  post([done, f = std::forward<F>(f)]() mutable { done->set_value(f()); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return R(fail_text("the event loop has ended"));
  }
}

}  // namespace orbitane::shell
