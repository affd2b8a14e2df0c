#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orbitane::platform {
namespace {

int status_to_code(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                         const SpawnOptions& o) {
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1}, pexec[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {pin, pout, perr, pexec}) {
      if (p[0] >= 0) ::close(p[0]);
      if (p[1] >= 0) ::close(p[1]);
    }
  };
  if ((o.pipe_stdin && ::pipe2(pin, O_CLOEXEC) != 0) || (o.pipe_stdout && ::pipe2(pout, O_CLOEXEC) != 0) ||
      (o.pipe_stderr && ::pipe2(perr, O_CLOEXEC) != 0) || ::pipe2(pexec, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return fail("cannot create pipes: {}", std::strerror(e));
  }

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && o.env.contains(kv.substr(0, eq))) continue;
    envs.push_back(std::move(kv));
  }
  for (const auto& [k, v] : o.env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    return fail("cannot start {}: {}", program, std::strerror(e));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setsid();
    // Close-on-exec: the duplicates below are all the child may keep of it.
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(o.pipe_stdin ? pin[0] : devnull, 0);
    ::dup2(o.pipe_stdout ? pout[1] : devnull, 1);
    ::dup2(o.pipe_stderr ? perr[1] : devnull, 2);
    if (!o.working_dir.empty() && ::chdir(o.working_dir.c_str()) != 0) {
      int e = errno;
      (void)!::write(pexec[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!::write(pexec[1], &e, sizeof e);
    ::_exit(127);
  }

  ::close(pexec[1]);
  pexec[1] = -1;
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(pexec[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    ::waitpid(pid, nullptr, 0);
    cleanup();
    return fail("cannot start {}: {}", program, std::strerror(child_errno));
  }
  ChildProcess c;
  c.pid_ = pid;
  if (o.pipe_stdin) { c.in_ = pin[1]; pin[1] = -1; }
  if (o.pipe_stdout) { c.out_ = pout[0]; pout[0] = -1; }
  if (o.pipe_stderr) { c.err_ = perr[0]; perr[0] = -1; }
  cleanup();
  return Result<ChildProcess>(std::move(c));
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = o.reaped_;
    exit_status_ = o.exit_status_;
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void ChildProcess::close_stdin() { close_fd(in_); }

Status ChildProcess::terminate() {
  if (pid_ <= 0 || reaped_) return fail_text("process already ended");
  if (::kill(pid_, SIGKILL) != 0) return fail_text(std::strerror(errno));
  return {};
}

Result<int> ChildProcess::wait() {
  if (pid_ <= 0) return fail_text("no process");
  if (reaped_) return exit_status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail_text(std::strerror(errno));
  reaped_ = true;
  exit_status_ = status_to_code(st);
  return exit_status_;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (pid_ <= 0) return fail_text("no process");
  if (reaped_) return std::optional<int>(exit_status_);
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r < 0) return fail_text(std::strerror(errno));
  if (r == 0) return std::optional<int>();
  reaped_ = true;
  exit_status_ = status_to_code(st);
  return std::optional<int>(exit_status_);
}

}  // namespace orbitane::platform
