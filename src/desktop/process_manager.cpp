#include "desktop/process_manager.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"
#include "core/trim.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"

namespace orbitane::desktop {
namespace asio = boost::asio;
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

// Replies decided while the manager's lock is held, handed to their waiters once it is let go: a
// waiter may send the next request at once.
struct Settlements {
  std::vector<std::pair<ProcessManager::ReplyFn, ProcessManager::Reply>> calls;
  bool held = false;       // a blocked caller's reply was stored
  bool wake_poll = false;  // ... and that caller is polling the helper's output

  void add(ProcessManager::ReplyFn waiter, ProcessManager::Reply&& r) {
    if (waiter) calls.emplace_back(std::move(waiter), std::move(r));
  }
};

// One request's wait for its reply. Touched under the manager's lock only.
struct Slot {
  ProcessManager::ReplyFn waiter;  // the callback form; else the reply is held for a blocked caller
  std::optional<ProcessManager::Reply> held;
  bool polling = false;  // its caller is polling the helper's output for it
  std::optional<Clock::time_point> deadline;  // set once its line is written
  bool settled = false;  // answered, failed or given up: a late reply is dropped

  void settle(ProcessManager::Reply&& r, Settlements& s) {
    if (settled) return;
    settled = true;
    deliver(std::move(r), s);
  }
  // Hands over the reply of a slot already marked settled.
  void deliver(ProcessManager::Reply&& r, Settlements& s) {
    if (waiter) return s.add(std::move(waiter), std::move(r));
    held = std::move(r);
    s.held = true;
    s.wake_poll = s.wake_poll || polling;
  }
};

// What one started helper shares with its readers: its own reply queue, so lines of a helper that
// was discarded never answer a request sent to the next one. Touched under the manager's lock only.
struct Helper {
  explicit Helper(asio::io_context& io) : out(io), err(io) {}
  std::deque<std::shared_ptr<Slot>> pending;
  bool ended = false;     // its output has ended: it is replaced at the next request
  std::atomic<bool> watching{false};  // a wait for its output is queued on the runtime
  Descriptor out, err;
  std::string out_buf, err_buf;
};

// How a pass over a pipe's output ended.
enum class ReadEnd { drained, stopped, eof, too_long, failed };

// Reads what the pipe holds without blocking and hands each whole line (with its line feed) to
// `line`, which answers false to stop. A line may be at most `max` bytes long.
template <class OnLine>
ReadEnd read_lines(Descriptor& d, std::string& buf, std::size_t max, boost::system::error_code& ec, OnLine line) {
  char chunk[64 * 1024];
  for (;;) {
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string l = buf.substr(0, nl + 1);
      buf.erase(0, nl + 1);
      if (!line(l)) return ReadEnd::stopped;
    }
    if (buf.size() >= max) return ReadEnd::too_long;
    const std::size_t n = d.read_some(asio::buffer(chunk, std::min(sizeof chunk, max - buf.size())), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return ReadEnd::drained;
    if (ec == asio::error::eof) return ReadEnd::eof;
    if (ec) return ReadEnd::failed;
    buf.append(chunk, n);
  }
}

}  // namespace

// Everything runs on the calling thread or on a thread of the runtime, under one lock: a request
// line is written by its sender, a reply read by the thread the pipe woke, which is the blocked
// sender itself when it polls the output. No hop through a queue sits between a request and its
// reply.
struct ProcessManager::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& i, std::shared_ptr<platform::Processes> p, std::filesystem::path path, ProcessManagerOptions o)
      : io(i), mutex(i.get_executor()), processes(std::move(p)), plugin_path(std::move(path)), options(o),
        wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Impl() {
    if (child) {
      (void)child->terminate();
      (void)child->wait();
    }
    if (wake_fd >= 0) ::close(wake_fd);
  }

  asio::io_context& io;
  AsyncMutex mutex;
  const std::shared_ptr<platform::Processes> processes;
  const std::filesystem::path plugin_path;
  const ProcessManagerOptions options;
  const int wake_fd;  // rouses a caller polling the output once its reply came another way
  std::condition_variable settled_cv;  // blocked callers that do not poll wait here

  // Guards everything below. Every object bound to the I/O context (pipes, timer) goes before the
  // context does: the context's end calls io_gone(), after its threads have stopped.
  mutable std::mutex mu;
  bool gone = false;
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
  // A blocked caller reads the current helper's output itself. Read without the lock by the
  // runtime's wait, which the same bytes wake: it then leaves them to the caller at once.
  std::atomic<bool> direct_reader{false};

  // Hands the replies decided under the lock to their waiters; called once it is let go.
  void finish(Settlements& s) {
    for (auto& [waiter, reply] : s.calls) waiter(std::move(reply));
    s.calls.clear();
    if (s.held) settled_cv.notify_all();
    if (s.wake_poll && wake_fd >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    }
    s.held = s.wake_poll = false;
  }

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
    Descriptor in_pipe(io, *in);
    boost::system::error_code nb;
    in_pipe.non_blocking(true, nb);  // a line is written at once when the pipe has room
    auto out = own_copy(c->stdout_fd());
    if (!out) return give_up(*c, "Failed to open stdout");
    auto h = std::make_shared<Helper>(io);
    h->out.assign(*out);
    h->out.non_blocking(true, nb);
    auto err = own_copy(c->stderr_fd());
    if (!err) return give_up(*c, "Failed to open stderr");
    h->err.assign(*err);
    h->err.non_blocking(true, nb);
    child = std::move(c);
    stdin_pipe.emplace(std::move(in_pipe));
    helper = h;
    is_running = true;
    wait_output(h, true);
    wait_output(h, false);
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
  void discard(Settlements& s, bool answer_waiting = true) {
    if (child) {
      (void)child->terminate();
      (void)child->wait();
      child.reset();
    }
    stdin_pipe.reset();
    outgoing.clear();
    waiting_room = false;
    if (timer_armed && deadline_timer) deadline_timer->cancel();  // it would hold this alive till then
    if (auto h = std::exchange(helper, nullptr)) {
      boost::system::error_code ec;
      h->out.close(ec);
      h->err.close(ec);
      for (auto& slot : std::exchange(h->pending, {})) {
        if (answer_waiting) {
          slot->settle(fail_text(std::string(kChannelClosed)), s);
        } else if (!slot->waiter) {
          slot->settle(fail_text("The runtime has stopped"), s);  // a blocked caller is not left waiting
        }
      }
    }
    is_running = false;
  }

  // The I/O context ends: the helper is ended and everything bound to the context released.
  void io_gone() {
    Settlements s;
    {
      std::lock_guard lk(mu);
      gone = true;
      discard(s, false);
      deadline_timer.reset();
    }
    finish(s);
  }

  // The end of a helper's output marks it ended (an exit closes it); no wait on the process.
  void send(const Json& params, const std::shared_ptr<Slot>& slot) {
    std::string line = to_compact(params);
    line += '\n';
    Settlements s;
    {
      std::lock_guard lk(mu);
      request(std::move(line), slot, s);
    }
    finish(s);
  }

  void request(std::string line, const std::shared_ptr<Slot>& slot, Settlements& s) {
    if (gone) return slot->settle(fail_text("The runtime has stopped"), s);
    if (child && helper && helper->ended) {
      log::out("[ProcessManager] Plugin has ended; starting a new one");
      discard(s);
    }
    if (!child) {
      if (auto st = start(); !st) return slot->settle(fail_text(st.error()), s);
    }
    helper->pending.push_back(slot);
    if (!stdin_pipe) return slot->settle(fail_text("Stdin not available"), s);
    outgoing.push_back({std::move(line), 0, slot});
    if (!waiting_room) flush(s);
  }

  // Writes the queued lines while the pipe takes them; waits for room when it is full.
  void flush(Settlements& s) {
    while (!outgoing.empty() && stdin_pipe) {
      Outgoing& o = outgoing.front();
      boost::system::error_code ec;
      o.done += stdin_pipe->write_some(asio::buffer(o.text.data() + o.done, o.text.size() - o.done), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        waiting_room = true;
        stdin_pipe->async_wait(Descriptor::wait_write, [self = shared_from_this(), h = helper](const boost::system::error_code& wec) {
          Settlements s;
          {
            std::lock_guard lk(self->mu);
            if (self->helper != h || !self->waiting_room) return;  // discarded meanwhile
            self->waiting_room = false;
            if (!wec) {
              self->flush(s);
            } else {
              auto o = std::move(self->outgoing.front());
              self->outgoing.pop_front();
              self->written(wec, o.slot, h, s);
            }
          }
          self->finish(s);
        });
        return;
      }
      if (!ec && o.done < o.text.size()) continue;
      auto slot = std::move(o.slot);
      outgoing.pop_front();
      written(ec, slot, helper, s);
    }
  }

  void written(const boost::system::error_code& ec, const std::shared_ptr<Slot>& slot, const std::shared_ptr<Helper>& h,
               Settlements& s) {
    if (slot->settled) return;
    if (ec) {
      // The helper cannot take requests any more: the next request starts a new one.
      auto reply = fail_text("Failed to write to stdin: " + ec.message());
      slot->settled = true;
      if (helper == h) discard(s);
      slot->deliver(std::move(reply), s);
      return;
    }
    slot->deadline = Clock::now() + options.timeout;
    arm_deadline();
  }

  // Arms the timer for the oldest request's deadline; one armed earlier ends no later than that.
  void arm_deadline() {
    if (timer_armed || !helper || helper->pending.empty()) return;
    auto& oldest = helper->pending.front();
    if (!oldest->deadline) return;
    if (!deadline_timer) deadline_timer.emplace(io);
    timer_armed = true;
    deadline_timer->expires_at(*oldest->deadline);
    deadline_timer->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      Settlements s;
      {
        std::lock_guard lk(self->mu);
        if (self->gone) return;
        self->timer_armed = false;
        if (!ec) {
          self->deadline_reached(s);
        } else {
          self->arm_deadline();  // cancelled by a discard: a request sent since then may wait
        }
      }
      self->finish(s);
    });
  }

  void deadline_reached(Settlements& s) {
    if (!helper || helper->pending.empty()) return;
    auto oldest = helper->pending.front();
    if (!oldest->deadline || oldest->settled) return;
    if (*oldest->deadline > Clock::now()) return arm_deadline();
    oldest->settled = true;
    log::out("[ProcessManager] Timeout! Restarting process to ensure clean state.");
    discard(s);
    oldest->deliver(fail_text("Request timed out"), s);
  }

  // Waits, without holding a thread, for the helper's standard output (or error) to have bytes.
  void wait_output(const std::shared_ptr<Helper>& h, bool out) {
    if (out) h->watching = true;
    (out ? h->out : h->err).async_wait(Descriptor::wait_read, [self = shared_from_this(), h, out](const boost::system::error_code& ec) {
      if (out && !ec) {
        h->watching = false;
        if (self->direct_reader) return;  // the caller queues the wait again when it is done
      }
      Settlements s;
      {
        std::lock_guard lk(self->mu);
        if (self->gone) return;
        if (out) {
          self->stdout_readable(h, ec, s);
        } else {
          self->stderr_readable(h, ec);
        }
      }
      self->finish(s);
    });
  }

  // The runtime's wait for the output ended.
  void stdout_readable(const std::shared_ptr<Helper>& h, boost::system::error_code ec, Settlements& s) {
    if (ec) {
      h->watching = false;
      if (h->ended) return;
      if (ec != asio::error::operation_aborted) log::out("[ProcessManager] Error reading stdout: " + ec.message());
      return stdout_ended(h, s);
    }
    // A caller that read meanwhile may have queued the wait again.
    if (h->ended || h->watching || direct_reader) return;
    if (read_stdout(h, s)) wait_output(h, true);
  }

  // Reads what the output holds and hands on its lines; true when it is drained and the helper goes on.
  bool read_stdout(const std::shared_ptr<Helper>& h, Settlements& s) {
    boost::system::error_code ec;
    auto take = [&](std::string_view line) {
      if (!utf8::is_valid(line)) {
        log::out("[ProcessManager] Error reading stdout: stream did not contain valid UTF-8");
        return false;
      }
      deliver(h, trim(line), s);
      return true;
    };
    switch (read_lines(h->out, h->out_buf, options.max_line, ec, take)) {
      case ReadEnd::drained:
        return true;
      case ReadEnd::stopped:
        break;
      case ReadEnd::eof:
        if (!h->out_buf.empty()) (void)take(std::exchange(h->out_buf, {}));  // a last line without its line feed
        break;
      case ReadEnd::too_long:
        log::out("[ProcessManager] Error reading stdout: line too long");
        break;
      case ReadEnd::failed:
        // A discarded helper's pipe is closed under a wait that had already ended: no error.
        if (ec != asio::error::bad_descriptor) log::out("[ProcessManager] Error reading stdout: " + ec.message());
        break;
    }
    stdout_ended(h, s);
    return false;
  }

  // A blocked caller's wait for the reply of `slot`: it polls the helper's output and reads the
  // reply itself (no other thread is woken for it), unless another caller already does; then it
  // waits for its reply to be handed over.
  Reply await(const std::shared_ptr<Slot>& slot) {
    Settlements s;
    std::unique_lock lk(mu);
    int poll_fd = -1;  // our own descriptor for the output: a discard may close the helper's meanwhile
    std::shared_ptr<Helper> h;
    if (!slot->settled && !gone && helper && !helper->ended && helper->out.is_open() && !direct_reader && wake_fd >= 0) {
      poll_fd = ::fcntl(helper->out.native_handle(), F_DUPFD_CLOEXEC, 3);
      if (poll_fd >= 0) h = helper;
    }
    if (h) {
      direct_reader = true;
      while (!slot->settled && !gone && h == helper && !h->ended) {
        slot->polling = true;
        lk.unlock();
        finish(s);
        pollfd fds[2] = {{poll_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);  // the deadline timer ends the wait by a discard
        lk.lock();
        slot->polling = false;
        if (n > 0 && fds[1].revents) {
          std::uint64_t count;
          (void)!::read(wake_fd, &count, sizeof count);
        }
        if (slot->settled || gone || h != helper || h->ended) break;
        if (n > 0 && fds[0].revents) (void)read_stdout(h, s);
      }
      direct_reader = false;
      // The runtime watches the output again between requests (a helper's end, its stray lines).
      if (!gone && h == helper && !h->ended && !h->watching) wait_output(h, true);
    }
    if (!slot->settled) {
      lk.unlock();
      finish(s);
      lk.lock();
      settled_cv.wait(lk, [&] { return slot->settled; });
    }
    auto reply = std::move(*slot->held);
    lk.unlock();
    finish(s);
    if (poll_fd >= 0) ::close(poll_fd);
    return reply;
  }

  void deliver(const std::shared_ptr<Helper>& h, std::string_view line, Settlements& s) {
    if (line.empty()) return;
    auto value = parse_strict_json(line);
    if (!value) {
      log::out("[ProcessManager] Non-JSON stdout: " + std::string(line));
      return;
    }
    if (h->pending.empty()) {
      log::out("[ProcessManager] Received unexpected stdout (no pending req): " + std::string(line));
      return;
    }
    auto slot = std::move(h->pending.front());
    h->pending.pop_front();
    slot->settle(std::move(*value), s);
  }

  // The reader's end: requests still waiting on this helper fail now rather than at their time-out,
  // and the helper is replaced at the next request.
  void stdout_ended(const std::shared_ptr<Helper>& h, Settlements& s) {
    log::out("[ProcessManager] Stdout reader loop ended");
    h->ended = true;
    for (auto& slot : std::exchange(h->pending, {})) slot->settle(fail_text(std::string(kChannelClosed)), s);
  }

  void stderr_readable(const std::shared_ptr<Helper>& h, boost::system::error_code ec) {
    if (ec) return;
    auto log_line = [](std::string_view line) {
      if (!utf8::is_valid(line)) return false;
      if (auto t = trim(line); !t.empty()) log::out("[Plugin Log] " + std::string(t));
      return true;
    };
    switch (read_lines(h->err, h->err_buf, options.max_line, ec, log_line)) {
      case ReadEnd::drained:
        return wait_output(h, false);
      case ReadEnd::eof:
        (void)log_line(std::exchange(h->err_buf, {}));
        return;
      default:
        return;
    }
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
  // Handlers still queued hold the state; the helper ends here. When the I/O context has already
  // ended, so has the helper.
  Settlements s;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->gone) impl_->discard(s);
  }
  impl_->finish(s);
}

AsyncMutex& ProcessManager::mutex() { return impl_->mutex; }

void ProcessManager::send_request(const AsyncMutex::Lock& lock, const Json& params, ReplyFn done) {
  (void)lock;  // proof of holding: the exchange is the holder's alone
  auto slot = std::make_shared<Slot>();
  slot->waiter = done ? std::move(done) : [](Reply) {};
  impl_->send(params, slot);
}

std::future<ProcessManager::Reply> ProcessManager::send_request(const AsyncMutex::Lock& lock, const Json& params) {
  (void)lock;
  auto slot = std::make_shared<Slot>();
  impl_->send(params, slot);
  return std::async(std::launch::deferred, [impl = impl_, slot] { return impl->await(slot); });
}

const std::filesystem::path& ProcessManager::plugin_path() const { return impl_->plugin_path; }

bool ProcessManager::running() const { return impl_->is_running; }

std::size_t ProcessManager::pending() const {
  std::lock_guard lk(impl_->mu);
  return impl_->helper ? impl_->helper->pending.size() : 0;
}

}  // namespace orbitane::desktop
