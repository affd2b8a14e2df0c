/*
 * Starts child processes with optional pipes and hands back an object to talk to, kill and reap
 * them. spawn queues a job for the Spawner's single thread and blocks until it is done, so spawns
 * run one after another. The job, fork_exec, prepares pipes, arguments and environment, forks, and
 * waits on a close-on-exec pipe to learn whether exec worked. On success a LinuxChild takes over
 * the parent's pipe ends and the pid.
 */
#include "platform/linux/process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orbitane::platform {
namespace {

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int status_to_code(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Resetting to -1 makes a second close harmless, as when close_stdin is followed by the
// destructor.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the parent's pipe ends, with -1 for a stream that was not piped. Destroying it closes them
// but neither kills nor reaps the process; that takes terminate and wait.
class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int in, int out, int err, std::vector<int> extra)
      : pid_(pid), in_(in), out_(out), err_(err), extra_(std::move(extra)) {}
  ~LinuxChild() override {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    for (int& fd : extra_) close_fd(fd);
  }

  pid_t pid() const override { return pid_; }

  Status terminate() override {
    // After reaping, the kernel may give the pid to another process, so it must not be signalled
    // any more.
    if (reaped_) return fail_text("process already ended");
    if (::kill(pid_, SIGKILL) != 0) return fail_text(std::strerror(errno));
    return {};
  }

  // The child called setsid, so its pid is also its group's id, and the negated pid addresses the
  // whole group. Descendants that moved to another group are not reached.
  Status terminate_group() override {
    // The group outlives a reaped leader while members remain, and its id is not reused meanwhile.
    if (::kill(-pid_, SIGKILL) != 0) return fail_text(std::strerror(errno));
    return {};
  }

  // A process can be reaped just once, so the code is kept and later calls to wait or try_wait
  // return it again.
  Result<int> wait() override {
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

  Result<std::optional<int>> try_wait() override {
    if (reaped_) return std::optional<int>(exit_status_);
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r < 0) return fail_text(std::strerror(errno));
    // An empty optional means the process is still running.
    if (r == 0) return std::optional<int>();
    reaped_ = true;
    exit_status_ = status_to_code(st);
    return std::optional<int>(exit_status_);
  }

  // The descriptors stay owned by this object; callers must not close them.
  int stdin_fd() const override { return in_; }
  int stdout_fd() const override { return out_; }
  int stderr_fd() const override { return err_; }
  int extra_fd(std::size_t index) const override { return index < extra_.size() ? extra_[index] : -1; }
  void close_stdin() override { close_fd(in_); }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int exit_status_ = 0;
  int in_, out_, err_;
  std::vector<int> extra_;
};

// Runs on the spawning thread.
Result<std::unique_ptr<ChildProcess>> fork_exec(const std::string& program, const std::vector<std::string>& args,
                                                const SpawnOptions& o) {
  // -1 marks an end that is not open or has been given away. cleanup closes just the others, so it
  // can run at any stage.
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1}, pexec[2] = {-1, -1};
  const std::size_t n_extra = o.extra_pipes.size();
  std::vector<std::array<int, 2>> pextra(n_extra, {-1, -1});
  auto cleanup = [&] {
    for (int* p : {pin, pout, perr, pexec}) {
      if (p[0] >= 0) ::close(p[0]);
      if (p[1] >= 0) ::close(p[1]);
    }
    for (auto& p : pextra) {
      if (p[0] >= 0) ::close(p[0]);
      if (p[1] >= 0) ::close(p[1]);
    }
  };
  bool piped = !((o.pipe_stdin && ::pipe2(pin, O_CLOEXEC) != 0) || (o.pipe_stdout && ::pipe2(pout, O_CLOEXEC) != 0) ||
                 (o.pipe_stderr && ::pipe2(perr, O_CLOEXEC) != 0) || ::pipe2(pexec, O_CLOEXEC) != 0);
  for (std::size_t i = 0; piped && i < n_extra; ++i) piped = ::pipe2(pextra[i].data(), O_CLOEXEC) == 0;
  if (!piped) {
    int e = errno;
    cleanup();
    return fail("cannot create pipes: {}", std::strerror(e));
  }
  // The child's end of each extra pipe: the read end of one it reads from.
  auto child_end = [&](std::size_t i) { return o.extra_pipes[i] == ExtraPipe::child_reads ? 0 : 1; };

  // Environment and argument arrays are built before the fork because allocating memory is not
  // async-signal-safe in the child.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // A variable set in o.env replaces the inherited one: the old entry is left out here and the
    // new one appended below, so the name does not appear twice.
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
  // Taken before the fork, so the child can tell whether its parent died before the death signal
  // was armed. In that case no signal would come, and the child exits by itself.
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
    // What this process ignores or blocks (a broken pipe, say) is not the child's business.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Close-on-exec: the duplicates below are all the child may keep of it.
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(o.pipe_stdin ? pin[0] : devnull, 0);
    ::dup2(o.pipe_stdout ? pout[1] : devnull, 1);
    ::dup2(o.pipe_stderr ? perr[1] : devnull, 2);
    // Descriptors 3, 4, ... are overwritten below: first move what is still needed above them.
    const int first_free = static_cast<int>(3 + n_extra);
    // With two extra pipes the targets are 3 and 4, so first_free is 5 and the copies land at 5 or
    // above. Without this, the dup2 for descriptor 3 could overwrite the report pipe or the source
    // of descriptor 4.
    int report = n_extra ? ::fcntl(pexec[1], F_DUPFD_CLOEXEC, first_free) : pexec[1];
    for (std::size_t i = 0; i < n_extra; ++i) {
      int& end = pextra[i][child_end(i)];
      end = ::fcntl(end, F_DUPFD_CLOEXEC, first_free);
    }
    for (std::size_t i = 0; i < n_extra; ++i) {
      // A failed copy above left -1 here and is reported now. dup2 clears close-on-exec on the
      // target, so descriptors 3 and up survive the exec.
      if (pextra[i][child_end(i)] < 0 || ::dup2(pextra[i][child_end(i)], static_cast<int>(3 + i)) < 0) {
        int e = errno;
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
      }
    }
    // This comes before the exec, so a relative program path with a slash is resolved from the new
    // directory.
    if (!o.working_dir.empty() && ::chdir(o.working_dir.c_str()) != 0) {
      int e = errno;
      (void)!::write(report, &e, sizeof e);
      ::_exit(127);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    // Reached just when the exec failed; the errno goes to the parent, which turns it into the
    // error text.
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }

  ::close(pexec[1]);
  // The parent's copy of the write end must be closed before the read below, which would otherwise
  // never see the end of the pipe. The -1 keeps cleanup from closing it twice.
  pexec[1] = -1;
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(pexec[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // A whole errno means the child could not start, and it is reaped so that no zombie stays. A
  // successful exec closes the pipe and the read returns 0.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    ::waitpid(pid, nullptr, 0);
    cleanup();
    return fail("cannot start {}: {}", program, std::strerror(child_errno));
  }
  // Moves an end out and leaves -1, so the final cleanup closes just what the LinuxChild did not
  // get: the child's ends and the report pipe.
  auto take = [](int& fd) { return std::exchange(fd, -1); };
  std::vector<int> extra;
  // The parent keeps the opposite end: where the child reads from end 0, the parent writes to end
  // 1.
  for (std::size_t i = 0; i < n_extra; ++i) extra.push_back(take(pextra[i][1 - child_end(i)]));
  auto child = std::make_unique<LinuxChild>(pid, o.pipe_stdin ? take(pin[1]) : -1, o.pipe_stdout ? take(pout[0]) : -1,
                                            o.pipe_stderr ? take(perr[0]) : -1, std::move(extra));
  cleanup();
  return Result<std::unique_ptr<ChildProcess>>(std::move(child));
}

// The thread every child is forked from. It is never joined: it lives until the process ends,
// and its state is never freed, so nothing at exit can pull it away under a spawn.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner();  // intentionally never destroyed
    return *s;
  }

  Result<std::unique_ptr<ChildProcess>> run(std::function<Result<std::unique_ptr<ChildProcess>>()> job) {
    struct Slot {
      std::function<Result<std::unique_ptr<ChildProcess>>()> job;
      std::optional<Result<std::unique_ptr<ChildProcess>>> out;
    } slot{std::move(job), std::nullopt};
    std::unique_lock lk(mu_);
    // If the thread cannot be created, started_ stays false and the next spawn tries again.
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
        started_ = true;
      } catch (const std::system_error& e) {
        return fail("cannot start the process spawner: {}", e.what());
      }
    }
    // The job refers to slot on the caller's stack, which holds because run does not return before
    // the result is there.
    queue_.push_back([&slot] { slot.out.emplace(slot.job()); });
    work_.notify_one();
    done_.wait(lk, [&] { return slot.out.has_value(); });
    return std::move(*slot.out);
  }

 private:
  void loop() {
    // Signals go to the other threads; this one only forks.
    sigset_t all;
    // A forked child inherits this full mask, which is why fork_exec empties it before the exec.
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lk(mu_);
    for (;;) {
      work_.wait(lk, [&] { return !queue_.empty(); });
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked while the job runs, so other threads can queue theirs meanwhile.
      lk.unlock();
      job();
      lk.lock();
      // Callers share one condition variable, so all are woken and each looks at its own slot.
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> LinuxProcesses::spawn(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const SpawnOptions& options) {
  // Capturing by reference is enough, since run blocks until the job has finished.
  return Spawner::get().run([&] { return fork_exec(program, args, options); });
}

std::shared_ptr<Processes> make_linux_processes() { return std::make_shared<LinuxProcesses>(); }

}  // namespace orbitane::platform
