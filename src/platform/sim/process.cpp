/*
 * Simulates child processes with real pipes and no program behind them. spawn() makes a State for
 * each child, keeps it in a map by pid and shares it with the returned SimChild, so a test reaches
 * the program's pipe ends by pid while the caller holds the other ends. Both finish() and
 * terminate() go through State::end(), which sets the status once, closes the program's ends and
 * wakes waiters. Where both mutexes are held, the map's is taken before the State's.
 */
#include "platform/sim/process.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace orbitane::platform {
namespace {

// The -1 makes a repeated close do nothing. Closing the same number twice could hit a descriptor
// opened in between.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct SimProcesses::State {
  pid_t pid = 0;
  std::mutex mu;
  std::condition_variable ended_cv;
  std::optional<int> status;  // set when the program ended
  // The program's ends of its pipes.
  int in = -1, out = -1, err = -1;
  std::vector<int> extra;

  // The first end wins: after finish(pid, 0) a terminate() leaves the status at 0. Closing the
  // program's ends lets the caller read end of file once the buffered output is used up.
  void end(int code) {
    std::lock_guard lk(mu);
    if (status) return;
    status = code;
    close_fd(in);
    close_fd(out);
    close_fd(err);
    for (int& fd : extra) close_fd(fd);
    ended_cv.notify_all();
  }
};

namespace {

// Owns the caller's ends of the pipes. Destroying it closes them but does not end the child, which
// stays in the map and runs until finish().
class SimChild final : public ChildProcess {
 public:
  SimChild(std::shared_ptr<SimProcesses::State> s, int in, int out, int err, std::vector<int> extra)
      : s_(std::move(s)), in_(in), out_(out), err_(err), extra_(std::move(extra)) {}
  ~SimChild() override {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    for (int& fd : extra_) close_fd(fd);
  }
  pid_t pid() const override { return s_->pid; }
  Status terminate() override {
    // Refused once a wait has seen the end. A child that ended without being waited for still
    // accepts this call, and end() then keeps its status.
    if (reaped_) return fail_text("process already ended");
    s_->end(128 + 9);
    return {};
  }
  Status terminate_group() override { return terminate(); }
  Result<int> wait() override {
    std::unique_lock lk(s_->mu);
    // The wait releases mu, so end() can take it from another thread. A status that is already set
    // returns at once, and further waits give the same value.
    s_->ended_cv.wait(lk, [&] { return s_->status.has_value(); });
    reaped_ = true;
    return *s_->status;
  }
  Result<std::optional<int>> try_wait() override {
    std::lock_guard lk(s_->mu);
    if (s_->status) reaped_ = true;
    return s_->status;
  }
  int stdin_fd() const override { return in_; }
  int stdout_fd() const override { return out_; }
  int stderr_fd() const override { return err_; }
  int extra_fd(std::size_t index) const override { return index < extra_.size() ? extra_[index] : -1; }
  // Gives the program end of file on its stdin, while its output can still be read.
  void close_stdin() override { close_fd(in_); }

 private:
  std::shared_ptr<SimProcesses::State> s_;
  bool reaped_ = false;
  int in_, out_, err_;
  std::vector<int> extra_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> SimProcesses::spawn(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const SpawnOptions& o) {
  std::string call = "spawn " + program;
  for (const auto& a : args) call += " " + a;
  if (auto st = record(std::move(call), "spawn", program); !st) return fail("cannot start {}: {}", program, st.error());
  // A child starts in its working folder, as a real one does: without it nothing runs.
  if (!o.working_dir.empty()) {
    std::error_code ec;
    // With the error_code form a missing folder comes back as a file type and not as an exception.
    // Links are followed, so a link to a folder passes.
    const auto kind = std::filesystem::status(o.working_dir, ec).type();
    if (kind != std::filesystem::file_type::directory) {
      return fail("cannot start {}: {}", program, std::strerror(kind == std::filesystem::file_type::not_found ? ENOENT : ENOTDIR));
    }
  }
  auto s = std::make_shared<State>();
  int ours[3] = {-1, -1, -1};
  const bool piped[3] = {o.pipe_stdin, o.pipe_stdout, o.pipe_stderr};
  // Each program end goes straight into the State, so that end() can close those already made when
  // a later pipe fails.
  int* theirs[3] = {&s->in, &s->out, &s->err};
  for (int i = 0; i < 3; ++i) {
    if (!piped[i]) continue;
    int p[2];
    // O_CLOEXEC keeps both ends out of programs this process really executes. A write end
    // inherited there would hold back end of file.
    if (::pipe2(p, O_CLOEXEC) != 0) {
      for (int& fd : ours) close_fd(fd);
      s->end(127);
      return fail_text("cannot create pipes");
    }
    // stdin: we write, the program reads; stdout/stderr: the program writes, we read.
    ours[i] = i == 0 ? p[1] : p[0];
    *theirs[i] = i == 0 ? p[0] : p[1];
  }
  std::vector<int> ours_extra;
  for (ExtraPipe way : o.extra_pipes) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      for (int& fd : ours) close_fd(fd);
      for (int& fd : ours_extra) close_fd(fd);
      s->end(127);
      return fail_text("cannot create pipes");
    }
    const bool child_reads = way == ExtraPipe::child_reads;
    ours_extra.push_back(child_reads ? p[1] : p[0]);
    s->extra.push_back(child_reads ? p[0] : p[1]);
  }
  {
    std::lock_guard lk(mu_);
    // The pid is taken and the child stored after all pipes exist, so a failed spawn uses up no
    // pid and leaves nothing in the map.
    s->pid = next_pid_++;
    children_[s->pid] = s;
  }
  return Result<std::unique_ptr<ChildProcess>>(std::make_unique<SimChild>(s, ours[0], ours[1], ours[2], std::move(ours_extra)));
}

// Entries stay in the map after the end, so finishing an ended child again returns true and keeps
// its first status.
bool SimProcesses::finish(pid_t pid, int code) {
  std::shared_ptr<State> s;
  {
    std::lock_guard lk(mu_);
    auto it = children_.find(pid);
    if (it == children_.end()) return false;
    s = it->second;
  }
  s->end(code);
  return true;
}

bool SimProcesses::running(pid_t pid) const {
  std::lock_guard lk(mu_);
  auto it = children_.find(pid);
  if (it == children_.end()) return false;
  std::lock_guard lk2(it->second->mu);
  return !it->second->status;
}

// Defines one lookup for each standard stream. The State's lock is needed because end() sets the
// field to -1, which is then the answer for an ended child. The descriptor stays owned by the
// State, which closes it in end().
#define ORBITANE_SIM_END(NAME, FIELD)                 \
  int SimProcesses::NAME(pid_t pid) const {           \
    std::lock_guard lk(mu_);                          \
    auto it = children_.find(pid);                    \
    if (it == children_.end()) return -1;             \
    std::lock_guard lk2(it->second->mu);              \
    return it->second->FIELD;                         \
  }
ORBITANE_SIM_END(program_stdin, in)
ORBITANE_SIM_END(program_stdout, out)
ORBITANE_SIM_END(program_stderr, err)
#undef ORBITANE_SIM_END

int SimProcesses::program_extra(pid_t pid, std::size_t index) const {
  std::lock_guard lk(mu_);
  auto it = children_.find(pid);
  if (it == children_.end()) return -1;
  std::lock_guard lk2(it->second->mu);
  const auto& extra = it->second->extra;
  return index < extra.size() ? extra[index] : -1;
}

std::shared_ptr<Processes> make_sim_processes() { return std::make_shared<SimProcesses>(); }

}  // namespace orbitane::platform
