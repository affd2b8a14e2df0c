#include "platform/linux/launcher.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/desktop_entry.hpp"

extern char** environ;

namespace orbitane::platform {
namespace fs = std::filesystem;
namespace {

// Whether the file starts like something the kernel runs itself: an ELF image or a "#!" script.
bool looks_like_program(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  in.read(head, 4);
  if (in.gcount() >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) return true;
  return in.gcount() >= 2 && head[0] == '#' && head[1] == '!';
}

std::expected<void, LaunchError> failure(int e, bool not_a_program = false) {
  return std::unexpected(LaunchError{not_a_program, std::strerror(e)});
}

// Forks twice: the grandchild runs the program in a session of its own, the child exits at once
// and is reaped here, so the program belongs to no one in Orbitane. An exec failure travels back
// through a close-on-exec pipe.
std::expected<void, LaunchError> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failure(errno);
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return failure(e);
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (devnull > 2) ::close(devnull);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), environ);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int st = 0;
  while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) return failure(e, e == ENOEXEC);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return failure(EAGAIN);
  return {};
}

class LinuxLauncher final : public Launcher {
 public:
  explicit LinuxLauncher(LinuxLauncherOptions o) : options_(std::move(o)) {}

  std::expected<void, LaunchError> start(const fs::path& program, const std::vector<std::string>& args) override {
    struct stat st;
    if (::stat(program.c_str(), &st) != 0) return failure(errno);
    if (S_ISDIR(st.st_mode)) return failure(EISDIR, true);
    if (::access(program.c_str(), X_OK) != 0) return failure(errno, errno == EACCES);
    // execve itself refuses what is no program; this also keeps glibc's shell fallback out.
    if (!looks_like_program(program)) return failure(ENOEXEC, true);
    return spawn_detached(program.string(), args);
  }

  Status open(const std::string& target) override {
    const auto opener = options_.opener.find('/') != std::string::npos ? std::optional<std::string>(options_.opener)
                                                                        : desktop_entry::find_on_path(options_.opener);
    if (!opener) return fail("cannot start {}: {}", options_.opener, std::strerror(ENOENT));
    // "--" is not understood by every opener; a target that looks like an option is made a path.
    std::string arg = target;
    if (arg.starts_with("-")) arg = "./" + arg;
    auto r = spawn_detached(*opener, {arg});
    if (!r) return fail("cannot start {}: {}", options_.opener, r.error().text);
    return {};
  }

 private:
  LinuxLauncherOptions options_;
};

}  // namespace

std::shared_ptr<Launcher> make_linux_launcher(LinuxLauncherOptions options) {
  return std::make_shared<LinuxLauncher>(std::move(options));
}

}  // namespace orbitane::platform
