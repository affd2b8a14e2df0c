#pragma once
// Clients of the browser-mode bridge for tests: an event-stream reader and raw connections that
// open many calls at once without a thread each.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orbitane::test {

// Reads the bridge's event stream on a thread of its own.
class EventStream {
 public:
  EventStream(int port, std::string token);
  ~EventStream();
  // Waits (at most `limit`) until the stream holds `piece`; false when it never came.
  bool wait_for(const std::string& piece, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The whole text so far.
  std::string text() const;
  // Waits for the first message and answers the stream's id (empty when none came).
  std::string stream_id();

 private:
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
};

// One WebSocket frame from the server.
struct WsFrame {
  unsigned char opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping
  bool fin = true;
  std::string data;
};

struct RawReply {
  int status = -1;  // -1: the connection failed or ended before a whole answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One blocking connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(RawConnection&& o) noexcept;
  RawConnection(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one answer (at most `limit`).
  RawReply read_reply(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads one WebSocket frame (at most `limit`); none when the connection ended first.
  std::optional<WsFrame> read_frame(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads frames until a text one holds `piece` (pings and other messages are skipped).
  std::optional<std::string> read_text_with(const std::string& piece, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // True when the server closed the connection within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::string buffer_;
};

// A WebSocket upgrade request for `target` with the extra headers.
std::string upgrade_request(std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers = {});
// A frame as a client sends it: masked (unless `masked` is false), `first` the byte of FIN and opcode.
std::string client_frame(unsigned char first, std::string_view payload, bool masked = true);

// A whole POST /ipc/<command> request with the token and the extra headers.
std::string call_request(std::string_view command, std::string_view body, std::string_view token,
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace orbitane::test
