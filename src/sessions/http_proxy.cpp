/*
 * Turns each call into one http::Request and hands it to a common exchange step, which builds a
 * client from the settings, fetches the answer and maps it to JSON text or an error. GET and plain
 * POST share one request builder; the multipart call fills in its own request because it has to
 * replace the Content-Type header. Nothing is kept from one call to the next except the per-thread
 * random generator behind the boundaries.
 */
#include "sessions/http_proxy.hpp"

#include <random>

#include "core/http_client.hpp"
#include "core/public_address.hpp"
#include "core/text_decoding.hpp"

namespace orbitane::sessions {
namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The client of one call: the library's defaults, no User-Agent, the total limit only.
Result<std::unique_ptr<http::Client>> make_client(const ProxySettings& s, bool public_only = false) {
  http::ClientOptions o;
  o.user_agent.clear();
  o.connect_timeout = std::chrono::milliseconds(0);
  o.read_timeout = std::chrono::milliseconds(0);
  o.total_timeout = s.total_timeout;
  o.max_redirects = 10;
  o.extra_ca_file = s.extra_ca_file;
  // The address filter is set for public-only calls alone, so admit_address in the settings has no
  // effect on the others.
  if (public_only) o.admit_address = s.admit_address ? s.admit_address : is_public_socket_address;
  return http::Client::create(std::move(o));
}

Result<Json> exchange(http::Request request, const ProxySettings& settings, const CancelToken* cancel,
                      bool public_only = false) {
  auto client = make_client(settings, public_only);
  if (!client) return std::unexpected(client.error());

  auto got = (*client)->fetch(request, settings.max_body, cancel);
  if (!got) return std::unexpected(got.error());
  const http::Response& head = got->head;
  const std::string& body = got->body;
  std::optional<std::string> charset;
  if (auto ct = head.header("Content-Type")) charset = text::charset_of_content_type(*ct);
  // Decoding comes before the status check because a failed answer carries its decoded body in the
  // error text. A missing header or charset is passed on as an empty label.
  std::string decoded = text::decode_with_label(body, charset.value_or(""));
  // A 204 without a body succeeds with an empty JSON string, while a 404 with the body "gone"
  // fails with "HTTP 404: gone".
  if (head.status < 200 || head.status > 299) {
    if (decoded.empty()) return fail("HTTP {}: (empty response)", head.status);
    return fail("HTTP {}: {}", head.status, decoded);
  }
  return Json(std::move(decoded));
}

http::Request request_of(std::string method, const std::string& url, const HeaderMap& headers) {
  http::Request r;
  r.method = std::move(method);
  r.url = url;
  // HeaderMap compares names byte by byte, so "Accept" and "accept" are two entries and both go
  // into the request.
  r.headers.assign(headers.begin(), headers.end());
  return r;
}

}  // namespace

Result<Json> proxy_http_get(const std::string& url, const HeaderMap& headers, const ProxySettings& settings,
                            const CancelToken* cancel, bool public_only) {
  return exchange(request_of("GET", url, headers), settings, cancel, public_only);
}

Result<Json> proxy_http_post(const std::string& url, const HeaderMap& headers, std::string body,
                             const ProxySettings& settings, const CancelToken* cancel) {
  http::Request r = request_of("POST", url, headers);
  r.body = std::move(body);
  return exchange(std::move(r), settings, cancel);
}

Result<Json> proxy_http_post_multipart(const std::string& url, const HeaderMap& headers,
                                       const std::vector<FormField>& fields, const ProxySettings& settings,
                                       const CancelToken* cancel) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  for (const auto& [k, v] : headers) {
    // Header names are case-insensitive in HTTP, so every spelling of Content-Type in the map has
    // to go; one left over would compete with the header that announces the boundary.
    if (!iequals_ascii(k, "content-type")) r.headers.emplace_back(k, v);
  }
  // A value that holds the boundary would end its part early: draw again (in practice never).
  std::string boundary = multipart_boundary();
  for (int tries = 0; tries < 8; ++tries) {
    bool clash = false;
    for (const auto& [k, v] : fields) clash = clash || v.find(boundary) != std::string::npos;
    if (!clash) break;
    boundary = multipart_boundary();
  }
  // Header and body must carry the same boundary, so both are written only after the loop has
  // settled on one.
  r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  r.body = multipart_body(fields, boundary);
  return exchange(std::move(r), settings, cancel);
}

std::string multipart_boundary() {
  // Each thread seeds its own generator on first use, so concurrent calls need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", rng(), rng(), rng(), rng());
}

// One field a=1 with boundary B gives the line --B, the disposition header, an empty line, 1, and
// then the closing line --B--, each ended by CRLF. Values are written unescaped, so the boundary
// must not occur in them. Without fields only the closing line is written.
std::string multipart_body(const std::vector<FormField>& fields, std::string_view boundary) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += "--";
    out += boundary;
    out += "\r\nContent-Disposition: form-data; name=\"";
    for (char c : name) {
      switch (c) {
        case '"': out += "%22"; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c;
      }
    }
    out += "\"\r\n\r\n";
    out += value;
    out += "\r\n";
  }
  out += "--";
  out += boundary;
  out += "--\r\n";
  return out;
}

}  // namespace orbitane::sessions
