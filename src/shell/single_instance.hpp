#pragma once
// One running instance per user (and name): the first start holds a lock and listens on a Unix
// socket in the user's runtime folder; a later start sends its argument list and working folder
// there, waits until the running instance has taken them and ends. The running instance hands each
// start to a callback on its event-loop thread.
//
// Only processes of the same user are talked to: the folder must belong to the user and not be
// writable by others, and each side checks the other's credentials on the socket.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace orbitane::shell {

class App;

struct SecondStart {
  std::vector<std::string> args;  // the whole argument list, program path first
  std::filesystem::path cwd;
};

struct SingleInstanceOptions {
  std::filesystem::path dir;  // the user's runtime folder; created (owner only) when missing
  std::string name;           // names the lock and the socket; letters, digits, ".", "-", "_"
  // How long a later start keeps trying to reach a running instance that holds the lock but does
  // not listen yet, and how long either side waits for the other while a start is handed over.
  std::chrono::milliseconds connect_wait{5000};
  std::chrono::milliseconds io_timeout{10000};
  std::size_t max_message = 1 << 20;  // bytes of one handed-over start
};

using SecondStartHandler = std::function<void(App&, SecondStart)>;

class SingleInstance {
 public:
  enum class Outcome {
    first,      // this process is the running instance: `instance` holds the lock
    forwarded,  // the start went to the running instance (`detail`: what it answered): end this process
    unguarded,  // the folder cannot be used: run without a guard (`detail` says why)
  };
  struct Claim {
    Outcome outcome;
    std::unique_ptr<SingleInstance> instance;
    std::string detail;
  };

  // Becomes the running instance, or hands `start` to it. Error: another process holds the lock
  // but did not take the start (it does not answer, or answers as another user).
  static Result<Claim> claim(const SingleInstanceOptions& options, const SecondStart& start);

  ~SingleInstance();  // stops serving, removes the socket, releases the lock
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts taking starts; each goes to `handler` on `app`'s event-loop thread, in arrival order,
  // and the later start is answered `answer` (at most 4 KiB; where this instance can be reached).
  // Starts that arrived before this call waited in the socket's queue. Call once.
  void serve(App& app, SecondStartHandler handler, std::string answer = {});
  // Stops taking starts and waits for the serving thread; idempotent. Call before `app` goes.
  void stop();

  const std::filesystem::path& socket_path() const { return socket_; }

 private:
  SingleInstance(SingleInstanceOptions options, int lock_fd, int listen_fd, std::filesystem::path socket);
  void accept_loop(App& app, SecondStartHandler handler);
  std::string answer_;
  void take(int fd, App& app, const SecondStartHandler& handler);

  SingleInstanceOptions options_;
  int lock_fd_;
  int listen_fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

// The wire form of a start: "OSI1", then the argument count, each argument and the working folder,
// every count and length a 32-bit unsigned number in this machine's byte order. The running
// instance acknowledges with "A" followed by its answer text, then closes.
std::string encode_second_start(const SecondStart& start);
// Error: a truncated, oversized or foreign message.
Result<SecondStart> decode_second_start(std::string_view bytes, std::size_t max_message);

}  // namespace orbitane::shell
