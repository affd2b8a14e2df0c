#include "shell/single_instance.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/unique_fd.hpp"
#include "shell/app.hpp"

namespace orbitane::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMagic = "OSI1";
constexpr char kTaken = 'A';

void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < sizeof v) return false;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return true;
}

bool get_text(std::string_view& in, std::string& out) {
  std::uint32_t n = 0;
  if (!get_u32(in, n) || in.size() < n) return false;
  out.assign(in.data(), n);
  in.remove_prefix(n);
  return true;
}

bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return n != "." && n != "..";
}

// The folder must be a real directory of this user that nobody else can write into, so nobody
// else can put a socket or lock in our place.
Status usable_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("cannot create {}: {}", dir.string(), std::strerror(errno));
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail("cannot use {}: {}", dir.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("{} is not a directory", dir.string());
  if (st.st_uid != ::geteuid()) return fail("{} belongs to another user", dir.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("{} is writable by other users", dir.string());
  return {};
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<sockaddr_un> socket_address(const fs::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof a.sun_path) return std::nullopt;
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

enum class Handover { taken, not_listening, refused };
constexpr std::size_t kMaxAnswer = 4096;

// One attempt to hand the start to the running instance; `why` is its answer when it took it.
Handover hand_over(const SingleInstanceOptions& o, const sockaddr_un& addr, const std::string& message,
                   std::string& why) {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) {
    why = std::strerror(errno);
    return Handover::refused;
  }
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    why = std::strerror(e);
    return (e == ENOENT || e == ECONNREFUSED) ? Handover::not_listening : Handover::refused;
  }
  if (!peer_is_us(s.get())) {
    why = "the running instance belongs to another user";
    return Handover::refused;
  }
  set_timeouts(s.get(), o.io_timeout);
  if (!send_all(s.get(), message)) {
    why = std::strerror(errno);
    return Handover::refused;
  }
  ::shutdown(s.get(), SHUT_WR);
  char ack = 0;
  ssize_t n;
  do n = ::recv(s.get(), &ack, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n == 1 && ack == kTaken) {
    why.clear();
    char buf[512];
    while (why.size() < kMaxAnswer) {
      do n = ::recv(s.get(), buf, sizeof buf, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) break;
      why.append(buf, static_cast<std::size_t>(std::min<ssize_t>(n, static_cast<ssize_t>(kMaxAnswer - why.size()))));
    }
    return Handover::taken;
  }
  why = n == 0 ? "the running instance closed the connection" : "the running instance did not answer";
  return Handover::refused;
}

}  // namespace

std::string encode_second_start(const SecondStart& start) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(start.args.size()));
  for (const auto& a : start.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  const std::string cwd = start.cwd.string();
  put_u32(out, static_cast<std::uint32_t>(cwd.size()));
  out += cwd;
  return out;
}

Result<SecondStart> decode_second_start(std::string_view in, std::size_t max_message) {
  if (in.size() > max_message) return fail_text("start message too large");
  if (!in.starts_with(kMagic)) return fail_text("not a start message");
  in.remove_prefix(kMagic.size());
  std::uint32_t count = 0;
  // Each argument takes at least its length field, which bounds a forged count.
  if (!get_u32(in, count) || count > in.size() / sizeof(std::uint32_t)) return fail_text("truncated start message");
  SecondStart s;
  s.args.resize(count);
  for (auto& a : s.args) {
    if (!get_text(in, a)) return fail_text("truncated start message");
  }
  std::string cwd;
  if (!get_text(in, cwd) || !in.empty()) return fail_text("malformed start message");
  s.cwd = cwd;
  return s;
}

Result<SingleInstance::Claim> SingleInstance::claim(const SingleInstanceOptions& o, const SecondStart& start) {
  auto unguarded = [](std::string why) { return Claim{Outcome::unguarded, nullptr, std::move(why)}; };
  if (!valid_name(o.name)) return unguarded("invalid instance name: " + o.name);
  if (auto st = usable_dir(o.dir); !st) return unguarded(st.error());
  const fs::path lock_path = o.dir / (o.name + ".lock");
  const fs::path sock_path = o.dir / (o.name + ".sock");
  auto addr = socket_address(sock_path);
  if (!addr) return unguarded("socket path too long: " + sock_path.string());
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return unguarded(fmt::format("cannot open {}: {}", lock_path.string(), std::strerror(errno)));

  const std::string message = encode_second_start(start);
  std::string why = "the running instance does not listen";
  const auto deadline = std::chrono::steady_clock::now() + o.connect_wait;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // The lock is ours, so a socket file left there belongs to an instance that has ended.
      ::unlink(sock_path.c_str());
      UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
          ::chmod(sock_path.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
        std::string e = std::strerror(errno);
        ::unlink(sock_path.c_str());
        return unguarded(fmt::format("cannot listen on {}: {}", sock_path.string(), e));
      }
      std::unique_ptr<SingleInstance> inst(new SingleInstance(o, lock.release(), listener.release(), sock_path));
      return Claim{Outcome::first, std::move(inst), {}};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return unguarded(fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(errno)));
    switch (hand_over(o, *addr, message, why)) {
      case Handover::taken: return Claim{Outcome::forwarded, nullptr, why};
      case Handover::refused: return fail("cannot hand the start to the running instance: {}", why);
      case Handover::not_listening: break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("cannot hand the start to the running instance: {}", why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SingleInstance::SingleInstance(SingleInstanceOptions options, int lock_fd, int listen_fd, fs::path socket)
    : options_(std::move(options)), lock_fd_(lock_fd), listen_fd_(listen_fd), socket_(std::move(socket)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

SingleInstance::~SingleInstance() {
  stop();
  ::close(listen_fd_);
  // Still under our lock, so this is our socket and not a newer instance's.
  ::unlink(socket_.c_str());
  ::close(lock_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void SingleInstance::serve(App& app, SecondStartHandler handler, std::string answer) {
  if (thread_.joinable() || stopped_) return;
  answer_ = std::move(answer);
  if (answer_.size() > kMaxAnswer) answer_.resize(kMaxAnswer);
  thread_ = std::thread([this, &app, handler = std::move(handler)] { accept_loop(app, handler); });
}

void SingleInstance::stop() {
  if (stopped_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
}

void SingleInstance::accept_loop(App& app, SecondStartHandler handler) {
  while (!stopped_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 200);
    if (n < 0 && errno != EINTR) return;
    if (stopped_) return;
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    UniqueFd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() >= 0) take(conn.get(), app, handler);
  }
}

void SingleInstance::take(int fd, App& app, const SecondStartHandler& handler) {
  if (!peer_is_us(fd)) return;
  set_timeouts(fd, options_.io_timeout);
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // timed out or broken: the start is dropped, the sender reports it
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > options_.max_message) return;
  }
  auto start = decode_second_start(bytes, options_.max_message);
  if (!start) return;
  app.run_on_main([&app, handler, s = std::move(*start)]() mutable { handler(app, std::move(s)); });
  (void)send_all(fd, std::string(1, kTaken) + answer_);
}

}  // namespace orbitane::shell
