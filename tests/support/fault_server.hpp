#pragma once
// A loopback HTTP or HTTPS server for tests of network code: serves resources that are made on the
// fly (so a 1 GiB body costs no memory), answers each request by a script (honour or ignore Range,
// any status, no declared length, drop the connection or stall after so many bytes), and records
// and counts every request. HTTPS uses a self-signed certificate made when the server starts;
// clients trust it only by naming ca_file().
//
// Other behaviours (event streams, echo, proxies) go through handle() with a plain handler.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/temp_dir.hpp"

namespace orbitane::test {

// The byte at `offset` of a pattern resource; it varies enough that a body spliced at the wrong
// offset shows.
char pattern_byte(std::uint64_t offset);

// A body made on demand.
struct Resource {
  std::uint64_t size = 0;
  std::function<void(std::uint64_t offset, char* out, std::size_t n)> fill;

  static Resource text(std::string content);
  static Resource pattern(std::uint64_t size);
  std::string slice(std::uint64_t offset, std::size_t n) const;
  std::string whole() const { return slice(0, static_cast<std::size_t>(size)); }
};

// How one request for a resource is answered.
struct Reply {
  int status = 0;              // 0: 200, or 206 / 416 for a range; other values are answered as they are
  bool honour_range = true;    // false: a Range header is ignored and the whole body sent with 200
  bool declare_length = true;  // false: chunked, no Content-Length
  bool content_range_on_416 = true;           // a 416 states the size ("bytes */size")
  std::optional<std::uint64_t> drop_after;    // close the connection after this many body bytes
  std::optional<std::uint64_t> stall_after;   // send nothing more after this many body bytes
  std::string location;                       // with a 3xx status: the Location header
};

// Decides the reply to the hit-th request (from 0) for one path.
using Script = std::function<Reply(int hit, const httplib::Request&)>;

// One request as it arrived.
struct Seen {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  std::string header(const std::string& name) const;  // "" when absent
};

class FaultServer {
 public:
  enum class Scheme { http, https };
  explicit FaultServer(Scheme scheme = Scheme::http);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path = "/") const;
  // The certificate (PEM) of an HTTPS server.
  const std::filesystem::path& ca_file() const { return cert_file_; }

  // Serves `resource` at `path` (any method), each request answered as the script says (the
  // default: honour ranges, declare the length).
  void serve(const std::string& path, Resource resource, Script script = {});

  using Handler = std::function<void(const httplib::Request&, httplib::Response&, int hit)>;
  // Answers requests for `path` (any method) with a handler of the test's own.
  void handle(const std::string& path, Handler handler);

  // Requests that arrived for a path so far (also those of unknown paths, answered 404).
  int hits(const std::string& path) const;
  std::vector<Seen> requests() const;

  // Waits (up to `limit`) while a response of the server is stalled; stall_after responses wait
  // here until the server stops. Usable by tests to see that a stall is in place.
  bool wait_for_stall(std::chrono::milliseconds limit) const;

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);
  void answer(const Resource& resource, const Reply& reply, const httplib::Request& req, httplib::Response& res);

  TempDir dir_;
  std::filesystem::path cert_file_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  int stalled_ = 0;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> hits_;
  std::vector<Seen> seen_;
};

// A loopback port that nothing listens on: connections to it are refused. It stays reserved
// until the test program ends.
int closed_port();

// A loopback port free at the time of the call, for a server the test starts there.
int free_port();

}  // namespace orbitane::test
