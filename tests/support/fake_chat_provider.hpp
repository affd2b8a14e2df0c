#pragma once
// A chat-completions provider on loopback for tests of the gateway's chat stream and relay. Each
// answer follows a script of steps written straight to the socket, so a test decides exactly where
// the body is cut into network pieces (also inside a multi-byte character), when the provider
// pauses, drops the connection or goes silent; a silent answer notes when its client hangs up.
// Every request is recorded.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbitane::test {

struct FakeStep {
  enum Kind { send, pause, drop, stall } kind = send;
  std::string bytes;                     // send: written as one piece (one chunk when chunked)
  std::chrono::milliseconds wait{0};     // pause: how long
  bool stamp = false;  // send: "{t}" in the bytes becomes the steady clock's count at the send
};

struct FakeAnswer {
  int status = 200;
  std::string content_type = "text/event-stream";
  bool chunked = true;  // false: the body's length is declared
  std::vector<FakeStep> steps;

  // Helpers for scripts.
  FakeAnswer& send(std::string bytes) { return steps.push_back({FakeStep::send, std::move(bytes), {}}), *this; }
  FakeAnswer& pause(std::chrono::milliseconds d) { return steps.push_back({FakeStep::pause, {}, d}), *this; }
  FakeAnswer& drop() { return steps.push_back({FakeStep::drop, {}, {}}), *this; }
  FakeAnswer& stall() { return steps.push_back({FakeStep::stall, {}, {}}), *this; }

  // An event-stream line carrying one answer delta: data: {"choices":[{"delta":{"content":..}}]}
  static std::string delta(std::string_view text);
  // A whole answer: an event per text, then "data: [DONE]".
  static FakeAnswer stream(const std::vector<std::string>& texts);
  // A plain answer with a status and a body.
  static FakeAnswer plain(int status, std::string body, std::string content_type = "application/json");
};

struct FakeRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lower_name) const;
};

class FakeChatProvider {
 public:
  FakeChatProvider();
  ~FakeChatProvider();
  FakeChatProvider(const FakeChatProvider&) = delete;
  FakeChatProvider& operator=(const FakeChatProvider&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path = "/v1/chat/completions") const;

  // The answer to the next request; the last one queued also answers every later request.
  void answer(FakeAnswer a);

  std::vector<FakeRequest> requests() const;
  // Waits until `n` requests have arrived.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until a stalled answer saw its client close the connection; the time from the stall's
  // start to the close.
  std::optional<std::chrono::milliseconds> wait_client_closed(std::chrono::milliseconds limit) const;
  // Connections currently open, and accepted since the start.
  int open_connections() const;
  int connections_accepted() const;
  // Off (the default): every answer ends its connection. On: a connection serves request after
  // request, as long as each answer ends as scripted.
  void keep_alive(bool on);

 private:
  void serve(int fd);
  FakeAnswer next_answer();

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool keep_alive_ = false;
  int accepted_ = 0;
  std::deque<FakeAnswer> answers_;
  std::optional<FakeAnswer> last_;
  std::vector<FakeRequest> requests_;
  std::vector<std::chrono::milliseconds> closed_after_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace orbitane::test
