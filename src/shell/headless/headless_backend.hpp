#pragma once
// Browser mode: no display. The event loop runs on the main thread; windows are records; pages
// are served on a loopback port and reach the application through the page bridge:
//   POST /ipc/<command>   body: JSON object of camelCase arguments (or raw bytes with
//                         Content-Type application/octet-stream, the other arguments then in the
//                         header "X-Orbitane-Args" as a URI-encoded JSON object; no body means
//                         {}); answer: 200 with the JSON result (raw bytes with Content-Type
//                         application/octet-stream for a command answering bytes), or 400 with
//                         the error text. Other methods: 405.
//                         With the headers "X-Orbitane-Stream: <stream id>" and
//                         "X-Orbitane-Call: <call id>" (letters, digits, '-' and '_', at most 64)
//                         the answer comes over that event stream (one opened with the same
//                         token; any other is refused 400 as unknown)
//                         instead, as {"call": id, "result": value} or {"call": id, "error": text}
//                         ({"call": id, "bytes": Base64 text} for bytes),
//                         and the POST is answered 202 {"call": id} at once: a page can have any
//                         number of calls pending.
//   GET  /events          server-sent events: {"event": name, "payload": value} for events,
//                         {"channel": ref, "message": value} for per-call channels, the answers of
//                         calls that asked for it; the first message is {"stream": id} (128 random
//                         bits in hexadecimal), and a page names channels "__CHANNEL__:<id>:<n>"
//                         (a channel of another window's stream is refused). The main window's streams
//                         also carry the window records: first one of every open window, then
//                         one each time a window is created, shown, hidden, resized or closed,
//                         {"window": {"label", "state": "created" | "shown" | "hidden" |
//                         "resized", "url", "title", "width", "height" (logical inner size),
//                         "visible", "decorations", "transparent"}} or {"window": {"label",
//                         "state": "closed"}}; "url" is the window's page address with its token,
//                         so the desk page or a test harness can show one page per window. No
//                         other window's page sees another's token. They also carry the
//                         application's tray icon, {"tray": {"icon", "tooltip", "visible"}}
//                         ({"tray": null} once removed), and over /ws take a click on it,
//                         {"tray": "left" | "right"}, as the desktop's tray would.
//   GET  /ws              a WebSocket carrying what /events carries and the page's calls, so a
//                         page holds one socket and no HTTP connection: a text message
//                         {"call": id, "cmd": name, "payload": value} calls, answered as over
//                         the event stream; a binary message is four bytes giving the length of
//                         a header {"call", "cmd", "args"}, the header, then the raw bytes, and a
//                         command answering bytes answers the same way with {"call"} as header.
//                         The token may come as "?token=" (a page's WebSocket sends no
//                         headers); it must still be good for each call.
//   POST /__storage       a batch of a page's local-storage changes (PageStorage::apply), from
//                         the application's own pages only; 204, or 400 with the error text. The
//                         pages of the application, asked for with their token ("?token="), come
//                         with every kept item in <script type="application/json"
//                         id="__orbitane_storage">, ahead of the global API scripts that restore it.
//   GET  /__asset/<path>  a file by its absolute path (percent-encoded), admitted by
//                         asset_access for the window of "?token="; served with a sandboxing
//                         policy, so a page file opened this way runs nothing on the bridge's origin.
//   GET  /                the desk page: the windows of the session as frames sized like the
//                         windows, hidden ones kept loaded (their timers and animation frames
//                         run) but not shown. It follows the records with the token of its own
//                         address (the printed one, main's).
// All need "Authorization: Bearer <token>" with the token of the calling window (checked before
// a body is read; a body with a Content-Encoding is refused 415, one above the size limit 413).
// Every window has a token of its own, made when the window is created and bound to its label and
// to the origin of its page; a page reads it from its address (window_url). The token alone names
// the calling window: no header a page sets says who it is. A request whose Origin header is not
// the page origin its token is bound to is refused 403; a token whose window was closed, 401. No
// request holds a thread while it waits: calls, streams and slow clients cost a socket each.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "shell/backend.hpp"
#include "shell/headless/headless_tray.hpp"
#include "shell/headless/headless_window.hpp"
#include "shell/headless/http_server.hpp"
#include "shell/headless/page_storage.hpp"

namespace orbitane::shell {

struct HeadlessOptions {
  std::string host = "127.0.0.1";
  int port = 0;                   // 0: any free port; taken or out of range: start() fails
  bool announce = true;           // print the "is running at" line
  bool handle_signals = true;     // SIGINT/SIGTERM end the application
  std::string token;              // empty: a random one
  http::Limits limits;            // sizes and times of the bridge's requests
  bool keep_emitted = false;      // keep every emitted event for emitted() (tests)
  // GET /__asset/<percent-encoded path>?token=: the asset protocol's files, each admitted (or
  // refused with its text) for the window the token names, as the desktop shell's; none: 403.
  std::function<Result<std::filesystem::path>(std::string_view label, std::string_view path)> asset_access;
  // Keep the pages' local storage in `page_storage_file` (empty: page_storage.sqlite in the
  // application's data folder); otherwise the browser's own is all there is.
  bool page_storage = false;
  std::filesystem::path page_storage_file;
};


class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(HeadlessOptions options = {});
  ~HeadlessBackend() override;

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

  int port() const { return port_; }
  // The token of the `main` window (made before the window, so the address can be announced).
  const std::string& token() const { return token_; }
  // The main window's address.
  std::string url() const;
  // The token of the window labelled `label`, once the window exists (main's at any time).
  std::optional<std::string> window_token(std::string_view label) const;
  // The window's page address with its token and label, e.g.
  // "http://127.0.0.1:1420/tray.html?token=...&window=tray"; nothing for an unknown label.
  std::optional<std::string> window_url(std::string_view label) const;
  // The origin of the application's own pages, "http://<host>:<port>".
  std::string own_origin() const;

  // Tests: make the next create_tray fail; deliver a tray event on the loop thread.
  void fail_tray(std::string error) { tray_failure_ = std::move(error); }
  void deliver_tray_event(const TrayEvent& ev);
  // Every tray icon made so far (the application's first).
  std::vector<std::shared_ptr<HeadlessTray>> trays() const;
  // Tests: events emitted so far, in order (kept only with `keep_emitted`).
  std::vector<std::pair<std::string, Json>> emitted() const;
  // Tests: the bridge's open connections.
  std::size_t connections() const;

  struct Stream;

 private:
  // Who a token belongs to: a window's label and the origin of its page (empty: the bridge's own).
  struct Binding {
    std::string token;
    std::string label;
    std::string origin;
    std::weak_ptr<HeadlessWindow> window;
    bool attached = false;  // a window was made for it (then it must still be open)
  };
  std::optional<Binding> caller(const http::RequestHead& head) const;
  std::optional<Binding> binding_of(std::string_view token) const;
  std::optional<http::Response> check(const http::RequestHead& head) const;
  void handle_call(std::shared_ptr<http::Exchange> ex);
  void handle_events(std::shared_ptr<http::Exchange> ex);
  void handle_socket(std::shared_ptr<http::Exchange> ex);
  std::shared_ptr<Stream> new_stream(const Binding& who);
  std::function<void()> forget_stream(const std::string& id);
  void open_stream(const std::shared_ptr<Stream>& stream);
  void socket_call(const std::weak_ptr<Stream>& stream, const std::string& origin, http::Message m);
  void serve_page(std::shared_ptr<http::Exchange> ex);
  void serve_asset(std::shared_ptr<http::Exchange> ex);
  void keep_storage(std::shared_ptr<http::Exchange> ex);
  // The binding of the token in a query ("token=..."), if any is good.
  std::optional<Binding> query_binding(std::string_view query) const;
  // Whether a binding's pages are the application's own (not a mini-app's).
  bool own_pages(const Binding& b) const { return b.origin.empty() || b.origin == own_origin(); }
  void push_all(const std::string& text);
  void push_to(std::string_view label, const std::string& text);
  // The record of a window in `state` (above); those of every open window ("created").
  std::string window_record(const HeadlessWindow& w, std::string_view state) const;
  std::vector<std::string> window_records() const;
  void push_to_mains(const std::string& record);
  // {"tray": {"icon" (an address), "tooltip", "visible"}} of the application's tray icon, or
  // {"tray": null} once removed; empty without one.
  std::string tray_record() const;
  void record_emitted(std::string_view event, Json payload);

  HeadlessOptions options_;
  App* app_ = nullptr;
  boost::asio::io_context loop_;
  // Taken in start(), before the address is announced, so a signal sent on seeing it ends the
  // application through the exit path rather than the default action.
  std::unique_ptr<boost::asio::signal_set> signals_;
  // Set once the loop has ended: posted work is then dropped (destroyed, so a page call it carries
  // is answered) instead of waiting in a queue nobody runs.
  std::mutex loop_mu_;
  bool loop_ended_ = false;
  std::atomic<std::thread::id> loop_thread_{};
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::string token_;
  mutable std::mutex tokens_mu_;
  std::vector<Binding> bindings_;  // under tokens_mu_
  std::string tray_failure_;
  std::shared_ptr<HeadlessTray> tray_;
  mutable std::mutex trays_mu_;
  std::vector<std::shared_ptr<HeadlessTray>> trays_;
  std::atomic<std::uint64_t> next_window_id_{1};
  mutable std::mutex streams_mu_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  bool streams_closed_ = false;  // under streams_mu_
  mutable std::mutex emitted_mu_;
  std::vector<std::pair<std::string, Json>> emitted_;
  std::once_flag shutdown_once_;
  std::shared_ptr<PageStorage> storage_;  // none: not kept, or the file could not be opened
};

}  // namespace orbitane::shell
