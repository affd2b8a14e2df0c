#pragma once
// Talking to a chat-completions provider: the client each upstream call makes, the request it
// posts, and the cutting of the provider's streamed answer into lines.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "gateway/settings.hpp"

namespace orbitane::gateway {

// A client for upstream calls: the gateway's connect time-out, and its idle time-out for a
// provider that goes silent once connected.
Result<std::unique_ptr<http::Client>> upstream_client(const GatewaySettings& settings);

// The clients of the providers, kept between calls with their connections, so that a chat's first
// byte does not pay for a new connection (and its TLS handshake): up to
// `upstream_idle_per_provider` idle ones per provider (scheme, host and port). Thread-safe.
class UpstreamPool {
 public:
  explicit UpstreamPool(GatewaySettings settings) : settings_(std::move(settings)) {}
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // A client while it lives: given back to the pool when it goes.
  class Lease {
   public:
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    http::Client* operator->() const { return client_.get(); }

   private:
    friend class UpstreamPool;
    Lease(UpstreamPool* pool, std::string provider, std::unique_ptr<http::Client> client)
        : pool_(pool), provider_(std::move(provider)), client_(std::move(client)) {}
    UpstreamPool* pool_;
    std::string provider_;
    std::unique_ptr<http::Client> client_;
  };

  // An idle client of the provider of `url`, or a new one. Error: the client cannot be made.
  Result<Lease> lease(std::string_view url);

 private:
  void give_back(std::string provider, std::unique_ptr<http::Client> client);

  const GatewaySettings settings_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<http::Client>>, std::less<>> idle_;
};

// POST of a JSON body with "Authorization: Bearer <key>" (sent also for an empty key).
http::Request upstream_request(std::string endpoint, std::string_view key, std::string body);

// Cuts a byte stream into lines at each line feed, whatever the network pieces; the bytes after
// the last line feed wait for the next piece.
class LineSplitter {
 public:
  // Calls on_line with each completed line, its line feed included, in order. Returns false as
  // soon as on_line does (the remaining lines of the piece are then dropped).
  template <class F>
  bool feed(std::string_view piece, F&& on_line) {
    buf_.append(piece);
    std::size_t start = 0;
    bool go_on = true;
    for (std::size_t nl; go_on && (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      go_on = on_line(std::string_view(buf_).substr(start, nl + 1 - start));
    }
    buf_.erase(0, start);
    return go_on;
  }
  // What has arrived after the last line feed.
  const std::string& rest() const { return buf_; }

 private:
  std::string buf_;
};

// One line of a provider's event stream as the chat stream reads it: the text of an answer delta,
// the end marker, or nothing of interest.
struct StreamLine {
  enum Kind { none, chunk, done } kind = none;
  std::string text;
};
// The line is decoded as UTF-8 (invalid bytes become U+FFFD) and trimmed; only data lines count
// ("data:", with or without one blank after it). "[DONE]" ends the answer; any other payload gives
// the non-empty text of choices[0].delta.content, if it has one.
StreamLine read_stream_line(std::string_view line);

// The relay's filter: true for a line to drop, a data line ("data: ") that carries the usage key.
bool is_usage_line(std::string_view line);

}  // namespace orbitane::gateway
