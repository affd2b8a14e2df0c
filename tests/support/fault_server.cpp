/*
 * Runs an httplib server on a thread of its own and answers by path. Each request goes through
 * dispatch(), which records and counts it under m_ and then runs the path's handler without the
 * lock; serve() installs a handler that asks the script for a Reply and passes it to answer().
 * That sets the headers and leaves a provider behind, which httplib calls for body pieces after
 * the handler has returned. Stalled providers sleep on cv_ until the destructor sets stopping_, so
 * that must happen before the server is stopped.
 */
#include "support/fault_server.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace orbitane::test {
namespace fs = std::filesystem;
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fault server: ") + what);
}

// The certificate is its own issuer, hence cert twice in the context. The public key must be set
// before this runs, because the value "hash" is computed from it. X509_add_ext stores a copy, so
// the extension is freed here.
void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A fresh key and a self-signed certificate for 127.0.0.1 and localhost, written as PEM files.
void make_certificate(const fs::path& cert_file, const fs::path& key_file) {
  static std::atomic<long> serial{1};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  // Process id and counter together keep serials apart between test processes and between servers
  // of one process, whose certificates all share one issuer name: process 4242 gives 4242001, then
  // 4242002.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()) * 1000 + serial++);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  add_ext(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_ext(cert, NID_subject_key_identifier, "hash");
  add_ext(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Signing comes last, since the signature covers every field and extension set above.
  check(X509_sign(cert, key, EVP_sha256()) > 0, "signing");

  FILE* c = std::fopen(cert_file.c_str(), "w");
  check(c && PEM_write_X509(c, cert) == 1, "writing the certificate");
  std::fclose(c);
  FILE* k = std::fopen(key_file.c_str(), "w");
  check(k && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing the key");
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// "bytes=a-" or "bytes=a-b"; none for anything else.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(const std::string& v) {
  if (!v.starts_with("bytes=")) return std::nullopt;
  std::string_view s(v);
  s.remove_prefix(6);
  auto dash = s.find('-');
  // A suffix range such as "bytes=-500" has its dash first and counts as no range, so the whole
  // body is sent.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::uint64_t a = 0;
  if (std::from_chars(s.data(), s.data() + dash, a).ec != std::errc()) return std::nullopt;
  auto rest = s.substr(dash + 1);
  // An open end stays empty: "bytes=100-" gives 100 and no end, while "bytes=100-199" gives 100
  // and 199, both inclusive.
  if (rest.empty()) return std::make_pair(a, std::optional<std::uint64_t>());
  std::uint64_t b = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), b).ec != std::errc()) return std::nullopt;
  return std::make_pair(a, std::optional<std::uint64_t>(b));
}

}  // namespace

// The first term alone repeats every 256 bytes, so the second shifts the sequence by 7 in each
// 512-byte block, and the third by 1 when the second has come round after 128 KiB. Bytes 0 and 256
// are both 0, byte 512 is 7 and byte 131072 is 1.
char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 131 + (i >> 9) * 7 + (i >> 17)) & 0xff); }

// The string sits behind a shared pointer, so copies of the Resource share one buffer. The fill
// function does not check bounds: offset plus n must stay within size.
Resource Resource::text(std::string content) {
  auto data = std::make_shared<std::string>(std::move(content));
  return Resource{data->size(), [data](std::uint64_t off, char* out, std::size_t n) {
                    std::copy_n(data->data() + off, n, out);
                  }};
}

Resource Resource::pattern(std::uint64_t size) {
  return Resource{size, [](std::uint64_t off, char* out, std::size_t n) {
                    for (std::size_t i = 0; i < n; ++i) out[i] = pattern_byte(off + i);
                  }};
}

std::string Resource::slice(std::uint64_t offset, std::size_t n) const {
  std::string s(n, '\0');
  fill(offset, s.data(), n);
  return s;
}

std::string Seen::header(const std::string& name) const {
  auto it = headers.find(name);  // the map compares names without case
  return it == headers.end() ? std::string() : it->second;
}

FaultServer::FaultServer(Scheme scheme) {
  // Loopback requests of a test must never go through a proxy of the developer's shell.
  const char* no_proxy = std::getenv("no_proxy");
  // This changes the environment of the whole test process, and does so before the server's thread
  // is started.
  if (!no_proxy || std::string_view(no_proxy) != "127.0.0.1,localhost") ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  if (scheme == Scheme::https) {
    // Set only for HTTPS; url() picks the scheme by whether this path is empty.
    cert_file_ = dir_ / "cert.pem";
    fs::path key_file = dir_ / "key.pem";
    make_certificate(cert_file_, key_file);
    server_ = std::make_unique<httplib::SSLServer>(cert_file_.c_str(), key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  check(server_->is_valid(), "server set-up");
  auto route = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Delete(".*", route);
  server_->Patch(".*", route);
  server_->Options(".*", route);
  // Binding happens before the thread starts, so port_ is fixed by the time the constructor
  // returns and url() needs no lock.
  port_ = server_->bind_to_any_port("127.0.0.1");
  check(port_ > 0, "bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only acts on a running server, so wait until it runs.
  while (!server_->is_running()) std::this_thread::yield();
}

// Stalled responses are released first. httplib's listening call waits for its workers before it
// returns, so a worker still asleep in a stall would keep join() from ever finishing.
FaultServer::~FaultServer() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FaultServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", cert_file_.empty() ? "http" : "https", port_, path);
}

// The handler owns its copies of the resource and the script. The script runs on a server thread
// without m_ held, so any state it shares with the test needs its own protection.
void FaultServer::serve(const std::string& path, Resource resource, Script script) {
  handle(path, [this, resource = std::move(resource), script = std::move(script)](
                   const httplib::Request& req, httplib::Response& res, int hit) {
    answer(resource, script ? script(hit, req) : Reply{}, req, res);
  });
}

// A second call for the same path replaces the handler; requests already dispatched finish with
// the copy they took.
void FaultServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(m_);
  handlers_[path] = std::move(handler);
}

int FaultServer::hits(const std::string& path) const {
  std::lock_guard lock(m_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::vector<Seen> FaultServer::requests() const {
  std::lock_guard lock(m_);
  return seen_;
}

bool FaultServer::wait_for_stall(std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  // Returns at once if a stall is already in place, and false if the limit passes without one.
  return cv_.wait_for(lock, limit, [this] { return stalled_ > 0; });
}

void FaultServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler h;
  int hit = 0;
  {
    std::lock_guard lock(m_);
    seen_.push_back(Seen{req.method, req.path, req.headers, req.body});
    // The handler gets the count before this request and hits() the count including it: during the
    // first request hit is 0 and hits() returns 1.
    hit = hits_[req.path]++;
    auto it = handlers_.find(req.path);
    // The handler is copied so that it can run after the lock is released. It may then call hits()
    // or requests(), which take the same non-recursive mutex, and a slow one does not hold up
    // other requests.
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  h(req, res, hit);
}

void FaultServer::answer(const Resource& resource, const Reply& reply, const httplib::Request& req,
                         httplib::Response& res) {
  // Ranges are answered here, not by the library, so that they can be ignored or refused at will.
  const_cast<httplib::Request&>(req).ranges.clear();
  const std::uint64_t size = resource.size;
  auto refuse_range = [&] {
    res.status = 416;
    if (reply.content_range_on_416) res.set_header("Content-Range", fmt::format("bytes */{}", size));
  };
  // Statuses from 300 up are answered here without looking at the Range header or the resource's
  // bytes, so drop_after and stall_after have no effect on them.
  if (reply.status >= 300) {
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    if (reply.status == 416) {
      refuse_range();
    } else {
      res.set_content(fmt::format("status {}", reply.status), "text/plain");
    }
    return;
  }

  std::uint64_t start = 0, end = size;
  res.status = reply.status ? reply.status : 200;
  if (auto range = parse_range(req.get_header_value("Range")); range && reply.honour_range) {
    if (range->first >= size) {
      refuse_range();
      return;
    }
    start = range->first;
    // The header's end is inclusive, ours exclusive, and an end past the resource is cut to its
    // size. For 100 bytes, "bytes=90-150" gives start 90, end 100 and "bytes 90-99/100".
    if (range->second) end = std::min(size, *range->second + 1);
    res.status = 206;
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", start, end - 1, size));
  }

  // Shared, because the provider is copied and outlives this call. Its size also caps each piece
  // at 64 KiB.
  auto buf = std::make_shared<std::vector<char>>(64 * 1024);
  const std::uint64_t length = end - start;
  // Sends up to `want` bytes from body offset `offset`; false ends the response (dropped or stalled).
  auto provide = [this, resource, reply, buf, start, length](std::uint64_t offset, std::uint64_t want,
                                                                 httplib::DataSink& sink) {
    // Limits and offsets count from the start of this body, not of the resource: with a range from
    // 1000 and drop_after 50, bytes 1000 to 1049 are sent. When both limits are set the smaller
    // one takes effect.
    std::uint64_t limit = length;
    if (reply.drop_after) limit = std::min(limit, *reply.drop_after);
    if (reply.stall_after) limit = std::min(limit, *reply.stall_after);
    if (offset >= limit) {
      if (reply.stall_after && offset >= *reply.stall_after) {
        std::unique_lock lock(m_);
        ++stalled_;
        cv_.notify_all();
        // Waiting releases m_, so other requests and wait_for_stall() go on. The response ends
        // only when the server is being destroyed.
        cv_.wait(lock, [this] { return stopping_; });
        --stalled_;
      }
      return false;
    }
    // With a limit of 100000 the pieces are 65536 and 34464 bytes; the next call finds the limit
    // reached.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({want, limit - offset, buf->size()}));
    resource.fill(start + offset, buf->data(), n);
    return sink.write(buf->data(), n);
  };
  if (reply.declare_length) {
    // An empty body needs no provider, so drops and stalls do not apply to it.
    if (length == 0) {
      res.set_content("", "application/octet-stream");
      return;
    }
    res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                             [provide](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                               return provide(offset, want, sink);
                             });
  } else {
    res.set_chunked_content_provider("application/octet-stream",
                                     [provide, length](std::size_t offset, httplib::DataSink& sink) {
                                       // The end of the body is tested before the limits, so a
                                       // drop or stall placed at the full length or later never
                                       // happens. done() writes the closing chunk that tells the
                                       // client the body is complete.
                                       if (offset >= length) {
                                         sink.done();
                                         return true;
                                       }
                                       return provide(offset, length - offset, sink);
                                     });
  }
}

namespace {

// A loopback socket bound to a port chosen by the system, and that port.
std::pair<int, int> bind_loopback() {
  // The caller owns the returned socket. Close-on-exec keeps child processes from inheriting it
  // and holding the port.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(s >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  check(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return {s, ntohs(a.sin_port)};
}

}  // namespace

int closed_port() {
  // The socket stays bound (never listening) for the life of the process: connections are
  // refused, and no other program can start listening there in the meantime.
  return bind_loopback().second;
}

// The socket never listened or connected, so closing it frees the port at once.
int free_port() {
  auto [s, port] = bind_loopback();
  ::close(s);
  return port;
}

}  // namespace orbitane::test
