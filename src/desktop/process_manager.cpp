#include "desktop/process_manager.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include <fcntl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.hpp"
#include "core/trim.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"

namespace orbitane::desktop {
namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;
using Descriptor = asio::posix::stream_descriptor;

namespace {

constexpr std::string_view kChannelClosed = "Channel closed (process likely crashed)";

// A descriptor of our own for one end of the child's pipe, so the runtime can own and close it.
Result<int> own_copy(int fd) {
  int c = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (c < 0) return fail_text(std::strerror(errno));
  return c;
}

using Clock = std::chrono::steady_clock;

// One request's wait for its reply. Touched on the strand only.
struct Slot {
  ProcessManager::ReplyFn waiter;
  std::optional<Clock::time_point> deadline;  // set once its line is written
  bool settled = false;  // answered, failed or given up: a late reply is dropped

  void settle(ProcessManager::Reply r) {
    if (settled) return;
    settled = true;
    auto w = std::move(waiter);
    if (w) w(std::move(r));
  }
};

// What one started helper shares with its reader tasks: its own reply queue, so lines of a helper
// that was discarded never answer a request sent to the next one.
struct Helper {
  Helper(Strand& s) : out(s), err(s) {}
  mutable std::mutex mu;
  std::deque<std::shared_ptr<Slot>> pending;
  std::atomic<bool> ended{false};  // its output has ended: it is replaced at the next request
  Descriptor out, err;
  std::string out_buf, err_buf;

  std::shared_ptr<Slot> oldest() const {
    std::lock_guard lk(mu);
    return pending.empty() ? nullptr : pending.front();
  }
  std::shared_ptr<Slot> take_oldest() {
    std::lock_guard lk(mu);
    if (pending.empty()) return nullptr;
    auto s = std::move(pending.front());
    pending.pop_front();
    return s;
  }
  std::deque<std::shared_ptr<Slot>> take_all() {
    std::lock_guard lk(mu);
    return std::exchange(pending, {});
  }
};

}  // namespace

struct ProcessManager::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, std::shared_ptr<platform::Processes> p, std::filesystem::path path, ProcessManagerOptions o)
      : strand(asio::make_strand(io)), mutex(io.get_executor()), processes(std::move(p)), plugin_path(std::move(path)),
        options(o) {}

  ~Impl() {
    if (child) {
      (void)child->terminate();
      (void)child->wait();
    }
  }

  // Every object bound to the runtime's I/O context (strand, pipes, timers) goes before the context
  // does: the context's end calls io_gone(), after its threads have stopped.
  std::mutex life_mu;
  bool gone = false;
  std::optional<Strand> strand;
  AsyncMutex mutex;
  const std::shared_ptr<platform::Processes> processes;
  const std::filesystem::path plugin_path;
  const ProcessManagerOptions options;

  // The current helper; touched on the strand only.
  std::unique_ptr<platform::ChildProcess> child;
  std::optional<Descriptor> stdin_pipe;
  std::shared_ptr<Helper> helper;
  // Lines not yet taken by the helper's input, in order; `waiting_room` while the pipe is full.
  struct Outgoing {
    std::string text;
    std::size_t done = 0;
    std::shared_ptr<Slot> slot;
  };
  std::deque<Outgoing> outgoing;
  bool waiting_room = false;
  // One timer for the oldest written request's deadline (deadlines come in the order of the
  // queue), armed while a request waits. A reply leaves it be: at its end it looks at what is
  // oldest then.
  std::optional<asio::steady_timer> deadline_timer;
  bool timer_armed = false;
  std::atomic<bool> is_running{false};
  // The helper as other threads see it (pending()); written on the strand under the lock.
  mutable std::mutex view_mu;
  std::shared_ptr<Helper> view;

  void set_helper(std::shared_ptr<Helper> h) {
    helper = h;
    std::lock_guard lk(view_mu);
    view = std::move(h);
  }

  // Called on the strand.
  Status start() {
    log::out("[ProcessManager] Starting plugin: " + log::quoted(plugin_path.string()));
    platform::SpawnOptions so;
    so.working_dir = plugin_path.parent_path();
    so.pipe_stdin = so.pipe_stdout = so.pipe_stderr = true;
    auto spawned = processes->spawn(plugin_path.string(), {}, so);
    if (!spawned) return fail_text("Failed to spawn process: " + spawned.error());
    std::unique_ptr<platform::ChildProcess> c = std::move(*spawned);
    auto in = own_copy(c->stdin_fd());
    if (!in) return give_up(*c, "Failed to open stdin");
    Descriptor in_pipe(*strand, *in);
    boost::system::error_code nb;
    in_pipe.non_blocking(true, nb);  // a line is written at once when the pipe has room
    auto out = own_copy(c->stdout_fd());
    if (!out) return give_up(*c, "Failed to open stdout");
    auto h = std::make_shared<Helper>(*strand);
    h->out.assign(*out);
    auto err = own_copy(c->stderr_fd());
    if (!err) return give_up(*c, "Failed to open stderr");
    h->err.assign(*err);
    child = std::move(c);
    stdin_pipe.emplace(std::move(in_pipe));
    set_helper(h);
    is_running = true;
    read_stdout(h);
    read_stderr(h);
    return {};
  }

  // A helper that was spawned but cannot be used is ended rather than left behind.
  static std::unexpected<std::string> give_up(platform::ChildProcess& c, std::string why) {
    (void)c.terminate();
    (void)c.wait();
    return fail_text(std::move(why));
  }

  // Ends the current helper: terminated and reaped, input dropped, its queue closed (the waiting
  // requests answered, unless the runtime has ended and nothing can run any more).
  void discard(bool answer_waiting = true) {
    if (child) {
      (void)child->terminate();
      (void)child->wait();
      child.reset();
    }
    stdin_pipe.reset();
    outgoing.clear();
    waiting_room = false;
    if (timer_armed && deadline_timer) deadline_timer->cancel();  // it would hold this alive till then
    if (helper) {
      auto h = helper;
      set_helper(nullptr);
      boost::system::error_code ec;
      h->out.close(ec);
      h->err.close(ec);
      for (auto& s : h->take_all()) {
        if (answer_waiting) {
          s->settle(fail_text(std::string(kChannelClosed)));
        }
      }
    }
    is_running = false;
  }

  // The I/O context ends: the helper is ended and everything bound to the context released.
  void io_gone() {
    std::lock_guard lk(life_mu);
    gone = true;
    discard(false);
    deadline_timer.reset();
    strand.reset();
  }

  // Runs f on the strand; false when the I/O context has ended.
  template <class F>
  bool post(F&& f) {
    std::lock_guard lk(life_mu);
    if (gone) return false;
    asio::post(*strand, std::forward<F>(f));
    return true;
  }

  // The end of a helper's output marks it ended (an exit closes it); no wait on the process.
  void request(std::string line, ReplyFn done) {
    if (child && helper && helper->ended) {
      log::out("[ProcessManager] Plugin has ended; starting a new one");
      discard();
    }
    if (!child) {
      if (auto st = start(); !st) {
        done(fail_text(st.error()));
        return;
      }
    }
    auto slot = std::make_shared<Slot>();
    slot->waiter = std::move(done);
    {
      std::lock_guard lk(helper->mu);
      helper->pending.push_back(slot);
    }
    if (!stdin_pipe) {
      slot->settle(fail_text("Stdin not available"));
      return;
    }
    outgoing.push_back({std::move(line), 0, std::move(slot)});
    if (!waiting_room) flush();
  }

  // Writes the queued lines while the pipe takes them; waits for room when it is full.
  void flush() {
    while (!outgoing.empty() && stdin_pipe) {
      Outgoing& o = outgoing.front();
      boost::system::error_code ec;
      o.done += stdin_pipe->write_some(asio::buffer(o.text.data() + o.done, o.text.size() - o.done), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        waiting_room = true;
        stdin_pipe->async_wait(Descriptor::wait_write,
                               asio::bind_executor(*strand, [self = shared_from_this(), h = helper](
                                                                const boost::system::error_code& wec) {
                                 if (self->helper != h || !self->waiting_room) return;  // discarded meanwhile
                                 self->waiting_room = false;
                                 if (!wec) return self->flush();
                                 auto o = std::move(self->outgoing.front());
                                 self->outgoing.pop_front();
                                 self->written(wec, o.slot, h);
                               }));
        return;
      }
      if (!ec && o.done < o.text.size()) continue;
      auto slot = std::move(o.slot);
      outgoing.pop_front();
      written(ec, slot, helper);
    }
  }

  void written(const boost::system::error_code& ec, const std::shared_ptr<Slot>& slot, const std::shared_ptr<Helper>& h) {
    if (slot->settled) return;
    if (ec) {
      // The helper cannot take requests any more: the next request starts a new one.
      auto reply = fail_text("Failed to write to stdin: " + ec.message());
      slot->settled = true;
      if (helper == h) discard();
      auto w = std::move(slot->waiter);
      if (w) w(std::move(reply));
      return;
    }
    slot->deadline = Clock::now() + options.timeout;
    arm_deadline();
  }

  // Arms the timer for the oldest request's deadline; one armed earlier ends no later than that.
  void arm_deadline() {
    if (timer_armed || !helper) return;
    auto oldest = helper->oldest();
    if (!oldest || !oldest->deadline) return;
    if (!deadline_timer) deadline_timer.emplace(*strand);
    timer_armed = true;
    deadline_timer->expires_at(*oldest->deadline);
    deadline_timer->async_wait(
        asio::bind_executor(*strand, [self = shared_from_this()](const boost::system::error_code& ec) {
          self->timer_armed = false;
          if (!ec) return self->deadline_reached();
          self->arm_deadline();  // cancelled by a discard: a request sent since then may wait
        }));
  }

  void deadline_reached() {
    if (!helper) return;
    auto oldest = helper->oldest();
    if (!oldest || !oldest->deadline || oldest->settled) return;
    if (*oldest->deadline > Clock::now()) return arm_deadline();
    oldest->settled = true;
    log::out("[ProcessManager] Timeout! Restarting process to ensure clean state.");
    discard();
    auto w = std::move(oldest->waiter);
    if (w) w(fail_text("Request timed out"));
  }

  void read_stdout(const std::shared_ptr<Helper>& h) {
    asio::async_read_until(h->out, asio::dynamic_buffer(h->out_buf, options.max_line), '\n',
                           asio::bind_executor(*strand, [self = shared_from_this(), h](const boost::system::error_code& ec,
                                                                                      std::size_t n) {
                             self->stdout_read(h, ec, n);
                           }));
  }

  void stdout_read(const std::shared_ptr<Helper>& h, const boost::system::error_code& ec, std::size_t n) {
    std::string line;
    bool more = !ec;
    if (!ec) {
      line = h->out_buf.substr(0, n);
      h->out_buf.erase(0, n);
    } else if (ec == asio::error::eof && !h->out_buf.empty()) {
      line = std::exchange(h->out_buf, {});  // a last line without its line feed
    } else if (ec != asio::error::eof && ec != asio::error::operation_aborted) {
      log::out("[ProcessManager] Error reading stdout: " +
               std::string(ec == asio::error::not_found ? "line too long" : ec.message()));
      return stdout_ended(h);
    }
    if (!line.empty()) {
      if (!utf8::is_valid(line)) {
        log::out("[ProcessManager] Error reading stdout: stream did not contain valid UTF-8");
        return stdout_ended(h);
      }
      deliver(h, trim(line));
    }
    if (more) return read_stdout(h);
    stdout_ended(h);
  }

  void deliver(const std::shared_ptr<Helper>& h, std::string_view line) {
    if (line.empty()) return;
    auto value = parse_strict_json(line);
    if (!value) {
      log::out("[ProcessManager] Non-JSON stdout: " + std::string(line));
      return;
    }
    auto slot = h->take_oldest();
    if (!slot) {
      log::out("[ProcessManager] Received unexpected stdout (no pending req): " + std::string(line));
      return;
    }
    slot->settle(std::move(*value));
  }

  // The reader's end: requests still waiting on this helper fail now rather than at their time-out,
  // and the helper is replaced at the next request.
  void stdout_ended(const std::shared_ptr<Helper>& h) {
    log::out("[ProcessManager] Stdout reader loop ended");
    h->ended = true;
    for (auto& s : h->take_all()) s->settle(fail_text(std::string(kChannelClosed)));
  }

  void read_stderr(const std::shared_ptr<Helper>& h) {
    asio::async_read_until(h->err, asio::dynamic_buffer(h->err_buf, options.max_line), '\n',
                           asio::bind_executor(*strand, [self = shared_from_this(), h](const boost::system::error_code& ec,
                                                                                      std::size_t n) {
                             std::string line;
                             if (!ec) {
                               line = h->err_buf.substr(0, n);
                               h->err_buf.erase(0, n);
                             } else if (ec == asio::error::eof) {
                               line = std::exchange(h->err_buf, {});
                             }
                             if (!utf8::is_valid(line)) return;
                             if (auto t = trim(line); !t.empty()) log::out("[Plugin Log] " + std::string(t));
                             if (!ec) self->read_stderr(h);
                           }));
  }
};

namespace {

// Tells the managers of an I/O context that it ends (its services shut down before they go).
class ManagerRegistry final : public asio::execution_context::service {
 public:
  using key_type = ManagerRegistry;
  static inline asio::execution_context::id id;
  explicit ManagerRegistry(asio::execution_context& c) : asio::execution_context::service(c) {}

  void add(const std::shared_ptr<ProcessManager::Impl>& impl) {
    std::lock_guard lk(mu_);
    std::erase_if(impls_, [](const auto& w) { return w.expired(); });
    impls_.push_back(impl);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ProcessManager::Impl>> impls;
    {
      std::lock_guard lk(mu_);
      impls.swap(impls_);
    }
    for (auto& w : impls) {
      if (auto impl = w.lock()) impl->io_gone();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<ProcessManager::Impl>> impls_;
};

}  // namespace

ProcessManager::ProcessManager(asio::io_context& io, std::shared_ptr<platform::Processes> processes,
                               std::filesystem::path plugin_path, ProcessManagerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(processes), std::move(plugin_path), options)) {
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  asio::use_service<ManagerRegistry>(io).add(impl_);
}

ProcessManager::~ProcessManager() {
  // The strand may still run the helper's tasks; the helper is ended there. When the I/O context
  // has already ended, so has the helper.
  (void)impl_->post([impl = impl_] { impl->discard(); });
}

AsyncMutex& ProcessManager::mutex() { return impl_->mutex; }

void ProcessManager::send_request(const AsyncMutex::Lock& lock, const Json& params, ReplyFn done) {
  (void)lock;  // proof of holding: the exchange is the holder's alone
  std::string line = to_compact(params);
  line += '\n';
  auto shared_done = std::make_shared<ReplyFn>(std::move(done));
  if (!impl_->post([impl = impl_, line = std::move(line), shared_done]() mutable {
        impl->request(std::move(line), std::move(*shared_done));
      })) {
    (*shared_done)(fail_text("The runtime has stopped"));
  }
}

std::future<ProcessManager::Reply> ProcessManager::send_request(const AsyncMutex::Lock& lock, const Json& params) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto fut = promise->get_future();
  send_request(lock, params, [promise](Reply r) { promise->set_value(std::move(r)); });
  return fut;
}

const std::filesystem::path& ProcessManager::plugin_path() const { return impl_->plugin_path; }

bool ProcessManager::running() const { return impl_->is_running; }

std::size_t ProcessManager::pending() const {
  std::shared_ptr<Helper> h;
  {
    std::lock_guard lk(impl_->view_mu);
    h = impl_->view;
  }
  if (!h) return 0;
  std::lock_guard lk(h->mu);
  return h->pending.size();
}

}  // namespace orbitane::desktop
