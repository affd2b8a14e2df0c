/*
 * Speaks HTTP and WebSocket over plain loopback sockets. The event stream gathers all it receives
 * on its own thread into one string under a mutex, and waiters search that string. A raw
 * connection has no thread: its readers pull bytes into one buffer, take a whole reply or frame
 * off the front and leave the rest for the next read, so replies and frames must be read in the
 * order they arrive. The free functions at the end only build the bytes to send.
 */
#include "support/bridge_client.hpp"

#include "support/loopback.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orbitane::test {
namespace {

// The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has
// gone into an error instead of a SIGPIPE that would end the test program.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more into `buf`, at most `most` bytes; false on the end, an error or the deadline.
bool read_more(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline,
               std::size_t most = 256 * 1024) {
  // Makes one poll and one read, so it may bring less than was asked for; callers loop with the
  // same deadline. The time left is cut to whole milliseconds, so less than one counts as expired.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  // Whatever has arrived, up to a large piece, straight behind what is buffered: a page's socket
  // takes a large answer in large reads, not a small piece per wake.
  // (The callable's size argument is not used: some library versions pass the capacity there.)
  const std::size_t had = buf.size();
  ssize_t n = 0;
  buf.resize_and_overwrite(had + most, [&](char* to, std::size_t) {
    n = ::recv(fd, to + had, most, 0);
    // The returned value becomes the string's length: on an error or the end it is `had`, which
    // drops the unused room and keeps the earlier bytes.
    return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  });
  return n > 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

EventStream::EventStream(int port, std::string token) {
  fd_ = connect_loopback(port);
  // Without a connection no thread starts, and wait_for simply runs out its limit.
  if (fd_ < 0) return;
  send_all(fd_, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  thread_ = std::thread([this] {
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      // Locked only after recv returns, so a quiet stream does not block readers of the text.
      std::lock_guard lk(mu_);
      data_.append(tmp, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  });
}

EventStream::~EventStream() {
  // Shutdown wakes the thread out of its blocking recv. The descriptor is closed only after the
  // join, as its number could otherwise be reused while the thread still reads from it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool EventStream::wait_for(const std::string& piece, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // Searches everything since the start, so a piece that came before this call, or split over two
  // reads, is found too.
  return cv_.wait_for(lk, limit, [&] { return data_.find(piece) != std::string::npos; });
}

std::string EventStream::text() const {
  std::lock_guard lk(mu_);
  return data_;
}

std::string EventStream::stream_id() {
  if (!wait_for("{\"stream\":\"")) return {};
  std::string t = text();
  // The prefix is 11 characters long: in {"stream":"ab"} the id starts at 11 and the next quote
  // stands at 13, giving "ab".
  const std::size_t at = t.find("{\"stream\":\"") + 11;
  return t.substr(at, t.find('"', at) - at);
}

RawConnection::RawConnection(int port) : fd_(connect_loopback(port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor, so its destructor does not close the moved connection.
RawConnection::RawConnection(RawConnection&& o) noexcept : fd_(o.fd_), buffer_(std::move(o.buffer_)) { o.fd_ = -1; }

bool RawConnection::send(std::string_view bytes) { return fd_ >= 0 && send_all(fd_, bytes); }

RawReply RawConnection::read_reply(std::chrono::milliseconds limit) {
  RawReply r;
  if (fd_ < 0) return r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd_, buffer_, deadline)) return r;
  }
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code starts at offset 9; the minimum keeps a shorter line from being
  // read past its end.
  int status = std::atoi(status_line.c_str() + std::min<std::size_t>(9, status_line.size()));
  std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    std::size_t e = head.find("\r\n", at);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(at, e - at);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers[lower(line.substr(0, colon))] = v;
    }
    at = e + 2;
  }
  // Only Content-Length tells the body's size; without it the body is empty and any bytes that
  // follow stay buffered.
  std::size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) length = std::stoul(it->second);
  while (buffer_.size() < length) {
    if (!read_more(fd_, buffer_, deadline)) return r;
  }
  r.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  // Set last, so a reply cut off in its body keeps status -1 even though its headers are filled
  // in.
  r.status = status;
  return r;
}

bool RawConnection::closed_by_server(std::chrono::milliseconds limit) {
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // An error such as a reset counts as closed too; bytes that arrive before that are thrown
    // away.
    if (n <= 0) return true;
  }
}

std::optional<WsFrame> RawConnection::read_frame(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Counts from the front of the buffer, not on top of what is there; nothing is removed until the
  // header is complete.
  auto need = [&](std::size_t n) {
    while (buffer_.size() < n) {
      if (!read_more(fd_, buffer_, deadline)) return false;
    }
    return true;
  };
  if (!need(2)) return std::nullopt;
  WsFrame f;
  // A first byte of 0x81 gives opcode 1 with fin set. The top bit of the second byte is masked
  // off, leaving the 7-bit length.
  const auto b0 = static_cast<unsigned char>(buffer_[0]), b1 = static_cast<unsigned char>(buffer_[1]);
  f.opcode = b0 & 0x0F;
  f.fin = b0 & 0x80;
  std::uint64_t len = b1 & 0x7F;
  std::size_t at = 2;
  if (len >= 126) {
    const std::size_t ext = len == 126 ? 2 : 8;
    if (!need(2 + ext)) return std::nullopt;
    len = 0;
    // Big-endian: a length of 126 followed by 0x01 0x2C means 300 bytes, with the payload starting
    // at offset 4.
    for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<unsigned char>(buffer_[2 + i]);
    at += ext;
  }
  if (buffer_.size() >= at + len) {
    f.data = buffer_.substr(at, len);
    buffer_.erase(0, at + len);
    return f;
  }
  // A frame not all here yet: the rest is read straight into its own text, never past its end
  // (what follows stays in the socket for the next frame), as a page's socket fills its message.
  constexpr std::uint64_t kMostAtOnce = 64 * 1024 * 1024;  // a wrong length is not all reserved
  f.data.reserve(std::min(len, kMostAtOnce));
  // The buffer holds less than the whole frame here, so all of it after the header belongs to this
  // payload and it can be emptied.
  f.data.assign(buffer_, at);
  buffer_.clear();
  while (f.data.size() < len) {
    if (!read_more(fd_, f.data, deadline, std::min(len - f.data.size(), kMostAtOnce))) return std::nullopt;
  }
  return f;
}

std::optional<std::string> RawConnection::read_text_with(const std::string& piece, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each frame gets only the time left, so skipped frames do not stretch the limit.
    auto f = read_frame(left);
    if (!f) return std::nullopt;
    if (f->opcode == 1 && f->data.find(piece) != std::string::npos) return std::move(f->data);
  }
}

std::string upgrade_request(std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string r = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  return r + "\r\n";
}

std::string client_frame(unsigned char first, std::string_view payload, bool masked) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // The shortest length form is used: 5 fits in the second byte, 300 becomes 126 then 0x01 0x2C,
  // and 70000 becomes 127 then eight bytes, highest first.
  if (n < 126) {
    f += static_cast<char>(mask_bit | static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.append(reinterpret_cast<const char*>(mask), 4);
  // The four mask bytes repeat, so payload byte 4 uses mask[0] again.
  for (std::size_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i];
  return f;
}

std::string call_request(std::string_view command, std::string_view body, std::string_view token,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string r = "POST /ipc/" + std::string(command) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // An empty token leaves the header out altogether, which gives a request without authorization.
  if (!token.empty()) r += "Authorization: Bearer " + std::string(token) + "\r\n";
  r += "Content-Type: application/json\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

}  // namespace orbitane::test
