#include "shell/headless/headless_backend.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>

#include <sys/random.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <httplib.h>

#include "core/log.hpp"
#include "shell/app.hpp"

namespace orbitane::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kEmittedKept = 1000;
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

std::string random_token() {
  unsigned char b[24];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 0xF];
  }
  return s;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

std::string mime_for(const fs::path& p) {
  static const std::map<std::string, std::string> m = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".jpg", "image/jpeg"}, {".woff2", "font/woff2"},
      {".wasm", "application/wasm"}};
  auto it = m.find(p.extension().string());
  return it == m.end() ? "application/octet-stream" : it->second;
}

}  // namespace

// ---------------------------------------------------------------- windows

HeadlessWindow::HeadlessWindow(WindowConfig config, std::uint64_t id)
    : config_(std::move(config)), id_(id), visible_(config_.visible) {}

Status HeadlessWindow::op(const std::string& name) const {
  calls_.push_back(name);
  if (closed_) return fail_text("window closed");
  if (auto it = failures_.find(name); it != failures_.end()) return fail_text(it->second);
  return {};
}

#define ORBITANE_WINDOW_OP(NAME, BODY)      \
  Status HeadlessWindow::NAME() {           \
    std::lock_guard lk(mu_);                \
    if (auto st = op(#NAME); !st) return st; \
    BODY;                                   \
    return {};                              \
  }
ORBITANE_WINDOW_OP(show, visible_ = true)
ORBITANE_WINDOW_OP(hide, visible_ = false; focused_ = false)
ORBITANE_WINDOW_OP(set_focus, focused_ = true)
ORBITANE_WINDOW_OP(unminimize, minimized_ = false)
ORBITANE_WINDOW_OP(minimize, minimized_ = true; focused_ = false)
#undef ORBITANE_WINDOW_OP

Status HeadlessWindow::close() {
  std::lock_guard lk(mu_);
  if (auto st = op("close"); !st) return st;
  closed_ = true;
  visible_ = false;
  return {};
}

Result<bool> HeadlessWindow::is_visible() const {
  std::lock_guard lk(mu_);
  if (auto st = op("is_visible"); !st) return fail_text(st.error());
  return visible_;
}

Result<bool> HeadlessWindow::is_minimized() const {
  std::lock_guard lk(mu_);
  if (auto st = op("is_minimized"); !st) return fail_text(st.error());
  return minimized_;
}

Result<double> HeadlessWindow::scale_factor() const {
  std::lock_guard lk(mu_);
  if (auto st = op("scale_factor"); !st) return fail_text(st.error());
  return scale_;
}

Status HeadlessWindow::set_position(int x, int y) {
  std::lock_guard lk(mu_);
  if (auto st = op("set_position"); !st) return st;
  x_ = x;
  y_ = y;
  return {};
}

Result<std::uint64_t> HeadlessWindow::native_handle() const {
  std::lock_guard lk(mu_);
  if (auto st = op("native_handle"); !st) return fail_text(st.error());
  return id_;
}

void HeadlessWindow::inject_failure(const std::string& op_name, std::string error) {
  std::lock_guard lk(mu_);
  failures_[op_name] = std::move(error);
}

void HeadlessWindow::set_scale_factor(double s) {
  std::lock_guard lk(mu_);
  scale_ = s;
}

bool HeadlessWindow::visible() const { std::lock_guard lk(mu_); return visible_; }
bool HeadlessWindow::minimized() const { std::lock_guard lk(mu_); return minimized_; }
bool HeadlessWindow::focused() const { std::lock_guard lk(mu_); return focused_; }
bool HeadlessWindow::closed() const { std::lock_guard lk(mu_); return closed_; }
std::pair<int, int> HeadlessWindow::position() const { std::lock_guard lk(mu_); return {x_, y_}; }
std::vector<std::string> HeadlessWindow::calls() const { std::lock_guard lk(mu_); return calls_; }

// ---------------------------------------------------------------- event streams and channels

struct HeadlessBackend::Stream {
  std::uint64_t id;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;

  bool push(std::string data) {
    std::lock_guard lk(mu);
    if (closed) return false;
    queue.push_back(std::move(data));
    cv.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
};

namespace {

class StreamChannel final : public ProgressChannel {
 public:
  StreamChannel(std::weak_ptr<HeadlessBackend::Stream> stream, std::string ref)
      : stream_(std::move(stream)), ref_(std::move(ref)) {}
  bool send(const Json& message) override {
    auto s = stream_.lock();
    if (!s) return false;
    return s->push(to_compact(Json{{"channel", ref_}, {"message", message}}));
  }

 private:
  std::weak_ptr<HeadlessBackend::Stream> stream_;
  std::string ref_;
};

}  // namespace

// ---------------------------------------------------------------- backend

HeadlessBackend::HeadlessBackend(HeadlessOptions options) : options_(std::move(options)) {
  token_ = options_.token.empty() ? random_token() : options_.token;
}

HeadlessBackend::~HeadlessBackend() { shutdown(); }

std::string HeadlessBackend::url() const {
  return "http://" + options_.host + ":" + std::to_string(port_) + "/?token=" + token_;
}

Status HeadlessBackend::start(App& app) {
  app_ = &app;
  server_ = std::make_unique<httplib::Server>();
  // Event streams each hold a thread for as long as a page listens.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_keep_alive_max_count(1000);

  auto authorized = [this](const httplib::Request& req, httplib::Response& res) {
    std::string h = req.get_header_value("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (h.size() > bearer.size() && h.compare(0, bearer.size(), bearer) == 0 &&
        same_secret(std::string_view(h).substr(bearer.size()), token_)) {
      return true;
    }
    res.status = 401;
    res.set_content("unauthorized", "text/plain; charset=utf-8");
    return false;
  };

  server_->Post(R"(/ipc/([^/]+))", [this, authorized](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    Payload payload;
    if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
      payload = BytesPayload{req.body};
    } else if (req.body.empty()) {
      payload = Json::object();
    } else {
      auto j = parse_json(req.body);
      if (!j) {
        res.status = 400;
        res.set_content("invalid JSON body: " + j.error(), "text/plain; charset=utf-8");
        return;
      }
      payload = std::move(*j);
    }
    std::string window = req.get_header_value("X-Orbitane-Window");
    if (window.empty()) window = "main";
    std::string origin = req.get_header_value("Origin");
    if (origin.empty()) origin = "http://" + options_.host + ":" + std::to_string(port_);
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    app_->invoke(Invoke{req.matches[1].str(), std::move(payload), window, origin,
                        Responder([promise](Result<Json> r) { promise->set_value(std::move(r)); })});
    Result<Json> r = answer.get();
    if (r) {
      res.status = 200;
      res.set_content(to_compact(*r), "application/json");
    } else {
      res.status = 400;
      res.set_content(r.error(), "text/plain; charset=utf-8");
    }
  });

  server_->Get("/events", [this, authorized](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    auto stream = std::make_shared<Stream>();
    stream->id = next_stream_id_++;
    stream->push(to_compact(Json{{"stream", stream->id}}));
    {
      std::lock_guard lk(streams_mu_);
      // A page that connects while the bridge shuts down gets a stream that ends at once.
      if (streams_closed_) stream->close();
      streams_[stream->id] = stream;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lk(stream->mu);
          stream->cv.wait_for(lk, std::chrono::seconds(15),
                              [&] { return stream->closed || !stream->queue.empty(); });
          if (stream->closed) {
            lk.unlock();
            sink.done();
            return true;
          }
          if (stream->queue.empty()) {
            lk.unlock();
            // A comment line finds out whether the page is still there.
            if (!sink.write(": ping\n\n", 8)) return false;
            return true;
          }
          std::deque<std::string> batch;
          batch.swap(stream->queue);
          lk.unlock();
          for (auto& m : batch) {
            std::string frame = "data: " + m + "\n\n";
            if (!sink.write(frame.data(), frame.size())) return false;
          }
          return true;
        },
        [this, stream](bool) {
          stream->close();
          std::lock_guard lk(streams_mu_);
          streams_.erase(stream->id);
        });
  });

  serve_pages();

  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ <= 0) return fail("cannot open the page bridge on {}", options_.host);
  } else {
    if (!server_->bind_to_port(options_.host, options_.port)) {
      return fail("cannot open the page bridge on {}:{}", options_.host, options_.port);
    }
    port_ = options_.port;
  }
  server_thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_ended_ = true;
  });
  if (options_.announce) log::outf("{} is running at {}", app.config().product_name, url());
  return {};
}

void HeadlessBackend::serve_pages() {
  server_->Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string rel = req.matches[1].str();
    if (rel.empty()) rel = "index.html";
    const auto& cfg = app_->config();
    if (cfg.pages_dir) {
      std::error_code ec;
      fs::path root = fs::weakly_canonical(*cfg.pages_dir, ec);
      fs::path p = fs::weakly_canonical(root / fs::path(rel).relative_path(), ec);
      auto [r, _] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
      if (!ec && r == root.end() && fs::is_regular_file(p, ec)) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        res.set_content(ss.str(), mime_for(p));
        return;
      }
    } else if (cfg.assets) {
      if (auto it = cfg.assets->find(rel); it != cfg.assets->end()) {
        res.set_content(it->second.bytes, it->second.mime);
        return;
      }
    }
    res.status = 404;
    res.set_content("not found", "text/plain; charset=utf-8");
  });
}

void HeadlessBackend::run_loop(const std::function<void()>& on_ready) {
  loop_thread_ = std::this_thread::get_id();
  auto guard = boost::asio::make_work_guard(loop_);
  std::unique_ptr<boost::asio::signal_set> signals;
  if (options_.handle_signals) {
    signals = std::make_unique<boost::asio::signal_set>(loop_, SIGINT, SIGTERM);
    signals->async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec && app_) app_->exit(0);
    });
  }
  // Setup runs before any work that was posted while the loop was starting.
  on_ready();
  loop_.run();
  if (signals) signals->cancel();
  {
    std::lock_guard lk(loop_mu_);
    loop_ended_ = true;
  }
  // Work still queued is dropped: running it lets each wrapper destroy its task unrun.
  loop_.restart();
  loop_.poll();
  loop_thread_ = std::thread::id{};
}

void HeadlessBackend::post(std::function<void()> f) {
  std::unique_lock lk(loop_mu_);
  if (loop_ended_) {
    lk.unlock();
    return;  // f is destroyed here, outside the lock
  }
  boost::asio::post(loop_, [this, f = std::move(f)] {
    if (!loop_ended_) f();
  });
}

void HeadlessBackend::stop() { loop_.stop(); }

bool HeadlessBackend::on_loop_thread() const { return loop_thread_.load() == std::this_thread::get_id(); }

void HeadlessBackend::shutdown() {
  std::call_once(shutdown_once_, [this] {
    {
      std::lock_guard lk(streams_mu_);
      streams_closed_ = true;
      for (auto& [id, s] : streams_) s->close();
    }
    if (server_thread_.joinable()) {
      // stop() does nothing until the server loop has begun, and the loop would then never end.
      while (!server_->is_running() && !listen_ended_) std::this_thread::yield();
      server_->stop();
      server_thread_.join();
    }
  });
}

Result<std::shared_ptr<Window>> HeadlessBackend::create_window(const WindowConfig& config) {
  return std::make_shared<HeadlessWindow>(config, next_window_id_++);
}

Result<std::shared_ptr<TrayIcon>> HeadlessBackend::create_tray(TrayConfig config) {
  if (!tray_failure_.empty()) return fail_text(tray_failure_);
  tray_ = std::make_shared<HeadlessTray>(std::move(config));
  return tray_;
}

void HeadlessBackend::deliver_tray_event(const TrayEvent& ev) {
  post([this, ev] {
    if (tray_ && tray_->config().on_event) tray_->config().on_event(*tray_, ev);
  });
}

void HeadlessBackend::push_all(const Json& message) {
  std::string text = to_compact(message);
  std::lock_guard lk(streams_mu_);
  for (auto& [id, s] : streams_) s->push(text);
}

void HeadlessBackend::emit(std::string_view event, const Json& payload) {
  {
    std::lock_guard lk(emitted_mu_);
    if (emitted_.size() >= kEmittedKept) emitted_.erase(emitted_.begin());
    emitted_.emplace_back(std::string(event), payload);
  }
  push_all(Json{{"event", event}, {"payload", payload}});
}

std::vector<std::pair<std::string, Json>> HeadlessBackend::emitted() const {
  std::lock_guard lk(emitted_mu_);
  return emitted_;
}

Result<ProgressChannelPtr> HeadlessBackend::channel(const Json& reference) {
  if (!reference.is_string()) return fail_text("invalid channel reference");
  const std::string& ref = reference.get_ref<const std::string&>();
  if (!ref.starts_with(kChannelPrefix)) return fail_text("invalid channel reference");
  std::string rest = ref.substr(kChannelPrefix.size());
  auto colon = rest.find(':');
  std::uint64_t stream_id = 0;
  try {
    stream_id = std::stoull(rest.substr(0, colon));
  } catch (...) {
    return fail_text("invalid channel reference");
  }
  std::weak_ptr<Stream> stream;
  {
    std::lock_guard lk(streams_mu_);
    if (auto it = streams_.find(stream_id); it != streams_.end()) stream = it->second;
  }
  // A channel whose stream is already gone is still a channel: its sends fail, so a job stops.
  return std::make_shared<StreamChannel>(stream, ref);
}

}  // namespace orbitane::shell
