/*
 * Runs the GTK main loop and carries work from other threads onto it. post() holds closures in
 * early_ until run_loop has finished its setup, then hands them to GLib as idle sources; on_loop()
 * adds a promise to wait for a value. start() builds the web context that the windows share, and
 * run_loop() and shutdown() follow it in that order. loop_mu_ guards the loop's state and
 * windows_mu_ the window map; neither is held when a posted task starts or a window's deliver()
 * runs.
 */
#include "shell/gtk/gtk_backend.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_tray.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace orbitane::shell {
namespace fs = std::filesystem;

struct GtkBackend::Context {
  // Null before start() and after shutdown(); create_window takes that as the sign that no window
  // can be made.
  WebKitWebContext* web = nullptr;
  std::vector<guint> signal_sources;
  bool stop_requested = false;  // under loop_mu_
};

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// One queued function for g_idle_add_full.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // GLib now destroys the source and calls drop_posted, which frees the function. A source
  // destroyed without running is freed the same way.
  return G_SOURCE_REMOVE;
}
void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The payload is JSON text already and goes in as it stands, so its key order survives; only the
// event name is escaped here. Event "x" with {"b":1,"a":2} gives
// {"event":"x","payload":{"b":1,"a":2}}.
std::string event_text(std::string_view event, const std::string& payload) {
  return "{\"event\":" + to_compact(Json(event)) + ",\"payload\":" + payload + "}";
}

// "%2F" and the like back to bytes; a malformed escape is kept as written.
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decoded bytes are not scanned again, so "%252F" yields "%2F" and not a slash. A "%4" at the
    // very end fails the length test and is copied as it is.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

void respond(WebKitURISchemeRequest* request, int status, const std::string& mime, std::string bytes, bool cors,
             const std::string* policy = nullptr) {
  // The body moves to the heap because WebKit may read the stream after this function has
  // returned; the GBytes deletes the string with its last reference. The unrefs at the end give up
  // only the references made here.
  auto* owned = new std::string(std::move(bytes));
  GBytes* gb = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                         [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
  webkit_uri_scheme_response_set_status(res, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(res, mime.c_str());
  if (cors || policy) {
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (cors) soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
    if (policy) soup_message_headers_append(h, "Content-Security-Policy", policy->c_str());
    webkit_uri_scheme_response_set_http_headers(res, h);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, res);
  g_object_unref(res);
  g_object_unref(stream);
  g_bytes_unref(gb);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const auto& cfg = backend->app()->config();
  std::string path = percent_decoded(webkit_uri_scheme_request_get_path(request));
  AssetLookup found = find_page(cfg.assets.get(), cfg.pages_dir, path);
  switch (found.status) {
    case AssetLookup::Status::found: {
      // The table is searched with the decoded path, so its keys have to be decoded paths too.
      auto p = cfg.asset_policies.find(path);
      return respond(request, 200, found.mime, std::move(found.bytes), true,
                     p == cfg.asset_policies.end() ? nullptr : &p->second);
    }
    case AssetLookup::Status::damaged:
      log::error(fmt::format("[Assets] cannot serve {}: {}", log::quoted(path), found.error));
      return respond(request, 500, "text/plain", "asset damaged", false);
    case AssetLookup::Status::missing:
      break;
  }
  respond(request, 404, "text/plain", "not found", false);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* w = view ? GtkShellWindow::of(view) : nullptr;
  std::string path = percent_decoded(webkit_uri_scheme_request_get_path(request));
  const auto& access = backend->options().asset_access;
  // A NUL would end the path early in the system calls below the file functions, so the path
  // judged and the file opened could differ. A request with no window behind it has no label to
  // judge by.
  if (!w || !access || path.find('\0') != std::string::npos)
    return respond(request, 403, "text/plain", "forbidden path: " + path, false);
  auto file = access(w->label(), path);
  if (!file) return respond(request, 403, "text/plain", file.error(), false);
  std::error_code ec;
  // The error-code overload answers false for a path it cannot examine, so that case ends as 404
  // instead of an exception passing through WebKit's C code.
  if (!fs::is_regular_file(*file, ec)) return respond(request, 404, "text/plain", "not found", false);
  std::ifstream f(*file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  // A file that could not be opened leaves f failed without end-of-file and gives 500. An empty
  // file sets the fail bit on ss only, so it is still answered with 200 and no bytes.
  if (!f && !f.eof()) return respond(request, 500, "text/plain", "cannot read the file", false);
  respond(request, 200, mime_for(*file), ss.str(), true);
}

// GLib calls this from the main loop, not inside the signal handler, so ordinary code may run
// here. The source must stay installed, because run_loop removes it by its id afterwards.
gboolean on_signal(gpointer data) {
  auto* app = static_cast<App*>(data);
  app->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

namespace gtk_detail {
void post_to_loop(GtkBackend& b, std::function<void()> f) { b.post(std::move(f)); }
}  // namespace gtk_detail

GtkBackend::GtkBackend(GtkOptions options) : options_(std::move(options)), ctx_(std::make_unique<Context>()) {}

GtkBackend::~GtkBackend() { shutdown(); }

// The X server of a local display (":N" or ":N.S") answers on its socket; a display on another
// host is left to GTK to try.
bool GtkBackend::display_available(const std::string& display) {
  const char* env = std::getenv("DISPLAY");
  std::string name = display.empty() ? (env ? env : "") : display;
  if (name.empty()) return false;
  if (name.front() != ':') return true;
  // Takes the digits between the colon and an optional screen number: for ":1.0" the dot is at 2,
  // so one character from position 1 is kept, "1".
  std::string number = name.substr(1, name.find('.') == std::string::npos ? std::string::npos : name.find('.') - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string path = "/tmp/.X11-unix/X" + number;
  for (bool abstract : {false, true}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The second try uses Linux's abstract namespace, where a name begins with a NUL byte: the
    // zeroed addr supplies it and the path is written one byte later.
    std::size_t at = abstract ? 1 : 0;
    std::memcpy(addr.sun_path + at, path.data(), std::min(path.size(), sizeof addr.sun_path - 1 - at));
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    ::close(fd);
    if (ok) return true;
  }
  return false;
}

Status GtkBackend::start(App& app) {
  if (!options_.monitors) return fail_text("no monitor service was given");
  app_ = &app;
  // Once per process: GTK keeps its display until the process ends.
  static std::once_flag gtk_once;
  // Both settings have to be made before GTK is initialised or a display is opened, so this block
  // stays ahead of the calls below.
  std::call_once(gtk_once, [] {
    gtk_disable_setlocale();
    gdk_set_allowed_backends("x11");
  });
  // gtk_parse_args prepares GTK without opening a display. The named one is then opened and made
  // the default, which gtk_init_check picks up instead of opening $DISPLAY. A default display that
  // is already open is used again.
  if (!options_.display.empty()) {
    if (!gtk_parse_args(nullptr, nullptr)) return fail_text("cannot start GTK");
    GdkDisplay* d = gdk_display_get_default();
    if (!d) d = gdk_display_open(options_.display.c_str());
    if (!d) return fail("cannot open the display {}", options_.display);
    gdk_display_manager_set_default_display(gdk_display_manager_get(), d);
  }
  if (!gtk_init_check(nullptr, nullptr)) return fail_text("cannot open the display");

  fs::path data_dir = options_.website_data_dir.empty() ? app.app_data_dir() / "webview" : options_.website_data_dir;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const std::string data = (data_dir / "data").string(), cache = (data_dir / "cache").string();
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                 "base-cache-directory", cache.c_str(), nullptr);
  ctx_->web = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  webkit_web_context_set_cache_model(ctx_->web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Both handlers receive a bare pointer to this backend, so it has to outlive its use by the
  // context. The string copies supply the terminating NUL that a string_view does not promise.
  webkit_web_context_register_uri_scheme(ctx_->web, std::string(kPageScheme).c_str(), on_page_request, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx_->web, std::string(kAssetScheme).c_str(), on_asset_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx_->web);
  for (std::string_view scheme : {kPageScheme, kAssetScheme}) {
    const std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(sm, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s.c_str());
  }
  return {};
}

void GtkBackend::run_loop(const std::function<void()>& on_ready) {
  // Set before on_ready, so that on_loop() calls made during setup run directly; otherwise they
  // would wait for a loop that has not started.
  loop_thread_ = std::this_thread::get_id();
  if (options_.handle_signals) {
    ctx_->signal_sources.push_back(g_unix_signal_add(SIGINT, on_signal, app_));
    ctx_->signal_sources.push_back(g_unix_signal_add(SIGTERM, on_signal, app_));
  }
  // Setup runs before any work that was posted while the loop was starting.
  on_ready();
  bool run = false;
  {
    std::lock_guard lk(loop_mu_);
    loop_running_ = true;
    // The held work is queued under the same lock that sets loop_running_, so a later post()
    // cannot get ahead of it: sources of equal priority run in the order they were added.
    for (auto& f : early_) g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(f)), drop_posted);
    early_.clear();
    // A stop() during setup could only leave this flag, as there was no loop to quit. gtk_main is
    // then skipped and the work just queued is dropped below.
    run = !ctx_->stop_requested;
  }
  if (run) gtk_main();
  for (guint id : ctx_->signal_sources) g_source_remove(id);
  ctx_->signal_sources.clear();
  {
    std::lock_guard lk(loop_mu_);
    // This has to precede the draining below: the closures from post() check the flag and return
    // without calling their task. Freeing them also breaks the promises they hold, which wakes the
    // threads waiting in on_loop().
    loop_ended_ = true;
    loop_running_ = false;
  }
  // Work still queued is dropped: each wrapper destroys its task unrun.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  loop_thread_ = std::thread::id{};
}

void GtkBackend::post(std::function<void()> f) {
  std::unique_lock lk(loop_mu_);
  if (loop_ended_) {
    lk.unlock();
    return;  // f is destroyed here, outside the lock
  }
  // The loop may end between queueing and running, so the flag is checked again at that point. The
  // lock is released before f(), because f may itself call post() or stop() and the mutex is not
  // recursive.
  auto guarded = [this, f = std::move(f)] {
    {
      std::lock_guard lk2(loop_mu_);
      if (loop_ended_) return;
    }
    f();
  };
  if (!loop_running_) {
    early_.push_back(std::move(guarded));
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(guarded)), drop_posted);
}

void GtkBackend::stop() {
  std::unique_lock lk(loop_mu_);
  ctx_->stop_requested = true;
  if (!loop_running_) return;
  // The higher priority puts the quit ahead of work already queued by post(), which run_loop then
  // drops.
  g_idle_add_full(
      G_PRIORITY_HIGH, [](gpointer) -> gboolean {
        // The source may also be dispatched while run_loop drains the queue. No gtk_main is active
        // then, and there is nothing to quit.
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

bool GtkBackend::on_loop_thread() const { return loop_thread_.load() == std::this_thread::get_id(); }

void GtkBackend::shutdown() {
  // The destructor calls this as well, so an explicit shutdown() followed by destruction releases
  // things once.
  std::call_once(shutdown_once_, [this] {
    std::map<std::uint64_t, std::shared_ptr<GtkShellWindow>> windows;
    {
      std::lock_guard lk(windows_mu_);
      // The map is emptied first, so release() runs without windows_mu_ held and a forget() for
      // one of these windows finds no entry.
      windows.swap(windows_);
    }
    for (auto& [id, w] : windows) w->release();
    trays_.clear();
    if (ctx_->web) {
      g_object_unref(ctx_->web);
      ctx_->web = nullptr;
    }
  });
}

Result<std::shared_ptr<Window>> GtkBackend::create_window(const WindowConfig& config) {
  // The window is built on the loop thread and without the lock; only its entry in the map needs
  // that. The map's shared pointer keeps the window alive until forget() or shutdown(), even if
  // the caller drops its own.
  return on_loop([this, config]() -> Result<std::shared_ptr<Window>> {
    if (!ctx_->web) return fail_text("the desktop shell has not started");
    auto w = GtkShellWindow::make(*this, ctx_->web, config, next_stream());
    if (!w) return fail_text(w.error());
    {
      std::lock_guard lk(windows_mu_);
      windows_[(*w)->stream()] = *w;
    }
    return std::shared_ptr<Window>(*w);
  });
}

void GtkBackend::forget(GtkShellWindow& w) {
  // Declared outside the locked block, so that w stays valid through window_destroyed even when
  // the map held the last reference, and so that its destruction happens after the lock is
  // released.
  std::shared_ptr<GtkShellWindow> keep;
  {
    std::lock_guard lk(windows_mu_);
    if (auto it = windows_.find(w.stream()); it != windows_.end()) {
      keep = it->second;
      windows_.erase(it);
    }
  }
  if (app_) app_->window_destroyed(w);
}

Result<std::shared_ptr<TrayIcon>> GtkBackend::create_tray(TrayConfig config) {
  return on_loop([this, config = std::move(config)]() mutable -> Result<std::shared_ptr<TrayIcon>> {
    auto t = GtkTray::make(*this, std::move(config));
    if (!t) return fail_text(t.error());
    // No lock is needed, since this runs on the loop thread. The entry keeps the tray icon alive
    // until shutdown().
    trays_.push_back(*t);
    return std::shared_ptr<TrayIcon>(*t);
  });
}

void GtkBackend::deliver_to(GtkShellWindow& w, const std::string& message) { w.deliver(message); }

void GtkBackend::deliver_all(const std::string& message) {
  post([this, message] {
    // The windows are copied out first, so deliver() runs unlocked and may lead to forget(), which
    // takes the same mutex. The copies also keep each window alive until its turn.
    std::vector<std::shared_ptr<GtkShellWindow>> all;
    {
      std::lock_guard lk(windows_mu_);
      for (auto& [id, w] : windows_) all.push_back(w);
    }
    for (auto& w : all) w->deliver(message);
  });
}

void GtkBackend::record(std::string event, Json payload) {
  std::lock_guard lk(emitted_mu_);
  emitted_.emplace_back(std::move(event), std::move(payload));
}

std::vector<std::pair<std::string, Json>> GtkBackend::emitted() const {
  std::lock_guard lk(emitted_mu_);
  return emitted_;
}

void GtkBackend::emit(std::string_view event, const Json& payload) {
  if (options_.keep_emitted) record(std::string(event), payload);
  deliver_all(event_text(event, to_compact(payload)));
}

void GtkBackend::emit_ordered(std::string_view event, const OrderedJson& payload) {
  // The record holds a plain Json with ascending keys, while the text sent to the pages is made
  // from the ordered payload and keeps its order.
  if (options_.keep_emitted) record(std::string(event), Json(payload));
  deliver_all(event_text(event, to_compact(payload)));
}

void GtkBackend::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (options_.keep_emitted) record(std::string(label) + ">" + std::string(event), payload);
  // The message is built now, so the payload need not outlive the call. The label is looked up
  // when the task runs, so a window made by work queued earlier is found.
  post([this, label = std::string(label), message = event_text(event, to_compact(payload))] {
    std::vector<std::shared_ptr<GtkShellWindow>> to;
    {
      std::lock_guard lk(windows_mu_);
      for (auto& [id, w] : windows_) {
        if (w->label() == label) to.push_back(w);
      }
    }
    for (auto& w : to) w->deliver(message);
  });
}

bool GtkBackend::is_own_origin(std::string_view origin) const { return origin == kPageOrigin; }

// The desktop's monitors as the rest of the program sees them (RandR monitors, scale from the
// desktop's resolution), the primary one first.
Result<std::vector<MonitorInfo>> GtkBackend::monitors() const {
  auto list = options_.monitors->list();
  if (!list) return fail_text(list.error());
  std::vector<MonitorInfo> out;
  for (const auto& m : *list) {
    MonitorInfo info{m.name, {m.x, m.y}, {m.width, m.height}, static_cast<double>(m.scale_factor)};
    // The others keep their order: from A, B (primary), C the list grows as A, then B A, then B A
    // C.
    if (m.primary) {
      out.insert(out.begin(), std::move(info));
    } else {
      out.push_back(std::move(info));
    }
  }
  return out;
}

Result<PhysicalPosition> GtkBackend::cursor_position() const {
  // on_loop() is not const because it posts work; the task itself changes nothing in the backend.
  return const_cast<GtkBackend*>(this)->on_loop([]() -> Result<PhysicalPosition> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail_text("no pointer");
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    // GDK reports logical pixels, so the position is multiplied by the scale, at least 1: (400,
    // 300) at scale 2 becomes (800, 600).
    const int s = screen ? std::max(1, gdk_screen_get_monitor_scale_factor(screen, gdk_screen_get_primary_monitor(screen))) : 1;
    return PhysicalPosition{x * s, y * s};
  });
}

Result<ProgressChannelPtr> GtkBackend::channel(const Json& reference, std::string_view window) {
  if (!reference.is_string()) return fail_text("invalid channel reference");
  const std::string& ref = reference.get_ref<const std::string&>();
  if (!ref.starts_with(kChannelPrefix)) return fail_text("invalid channel reference");
  // The stream id runs up to the next colon, or to the end without one: "__CHANNEL__:7:3" leaves
  // "7:3" and gives stream 7. Text with no leading number and a number too large both throw and
  // are refused.
  std::string rest = ref.substr(kChannelPrefix.size());
  std::uint64_t stream = 0;
  try {
    stream = std::stoull(rest.substr(0, rest.find(':')));
  } catch (...) {
    return fail_text("invalid channel reference");
  }
  std::weak_ptr<GtkShellWindow> target;
  {
    std::lock_guard lk(windows_mu_);
    if (auto it = windows_.find(stream); it != windows_.end()) {
      // A channel reaches only the pages of the window that made it.
      if (it->second->label() != window) return fail_text("invalid channel reference");
      target = it->second;
    }
  }
  // A channel whose window is already gone is still a channel: its sends fail, so a job stops.
  class WindowChannel final : public ProgressChannel {
   public:
    WindowChannel(GtkBackend& b, std::weak_ptr<GtkShellWindow> w, std::string ref)
        : b_(b), w_(std::move(w)), ref_(std::move(ref)) {}
    bool send(const Json& message) override {
      // The weak pointer lets the window go while a job still holds the channel. True means the
      // message was queued, not that the page has received it; the task holds the window until
      // then.
      auto w = w_.lock();
      if (!w || w->closed()) return false;
      std::string text = to_compact(Json{{"channel", ref_}, {"message", message}});
      b_.post([w, text = std::move(text)] { w->deliver(text); });
      return true;
    }

   private:
    GtkBackend& b_;
    std::weak_ptr<GtkShellWindow> w_;
    std::string ref_;
  };
  return std::make_shared<WindowChannel>(*this, target, ref);
}

Result<Json> GtkBackend::run_javascript(std::string_view label, std::string_view script,
                                        std::chrono::milliseconds timeout) {
  // Shared between the task, the script's callback and this call, so an answer that comes after
  // the timeout still has a valid promise to fill.
  auto done = std::make_shared<std::promise<Result<Json>>>();
  auto answer = done->get_future();
  post([this, label = std::string(label), script = std::string(script), done] {
    std::shared_ptr<GtkShellWindow> w;
    {
      std::lock_guard lk(windows_mu_);
      for (auto& [id, x] : windows_) {
        // There is no break, so if several windows share the label, the one with the highest
        // stream id is used.
        if (x->label() == label) w = x;
      }
    }
    if (!w) return done->set_value(fail("no window labelled {}", label));
    w->run_javascript(script, [done](Result<Json> r) { done->set_value(std::move(r)); });
  });
  if (answer.wait_for(timeout) != std::future_status::ready) return fail_text("the script did not answer in time");
  try {
    // If the loop dropped the task, the promise was destroyed unfilled. That also makes the future
    // ready, and get() then throws the future_error caught here.
    return answer.get();
  } catch (const std::future_error&) {
    return fail_text("the event loop has ended");
  }
}

}  // namespace orbitane::shell
