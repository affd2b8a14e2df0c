/*
 * Runs HTTP exchanges on a libcurl easy handle driven through a multi handle, so that the loop in
 * Client::perform keeps control between network events. libcurl calls back into on_header,
 * on_write and on_progress, which record what happened in one Exchange on perform's stack and pass
 * the final head and the body to the caller's handlers. A callback can only tell libcurl to abort,
 * so the reason is kept in the Exchange, and perform turns it into an Outcome afterwards. fetch is
 * perform with a handler that collects the body. The host map is process-wide state behind its own
 * mutex.
 */
#include "core/http_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/log.hpp"
#include "core/public_address.hpp"

namespace orbitane::http {
namespace {
using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips line ends at the back only, and blanks at both ends: " text/html \r\n" becomes
// "text/html". The result is a view into the same buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Refuses what would change the request beyond the one header line: a name that is not a token,
// a line break or NUL in a value, a NUL in the URL (libcurl would stop reading there).
std::optional<std::string> request_error(const Request& request) {
  if (request.url.find('\0') != std::string::npos) return "invalid URL: it contains a NUL byte";
  for (const auto& [k, v] : request.headers) {
    // all_of is true for an empty range, so an empty name needs its own test.
    if (k.empty() || !std::all_of(k.begin(), k.end(), is_token_char)) {
      return "invalid header name: " + log::quoted(k);
    }
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fmt::format("invalid header value for {}", k);
    }
  }
  return std::nullopt;
}

// Clients may be created on several threads, so call_once makes the set-up of libcurl's global
// state happen a single time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
  const Handlers* handlers = nullptr;
  const CancelToken* cancel = nullptr;
  CURL* easy = nullptr;
  long max_redirects = 0;

  // Filled by fill_response once the final head is known. Until then, the head being read collects
  // in current_status and current_headers, which each new status line resets.
  Response response;
  bool head_delivered = false;
  int current_status = 0;
  Headers current_headers;

  // These three say why a callback or the loop ended the exchange. perform reads them before
  // libcurl's own result, which would show just an aborted transfer.
  bool stopped = false;
  bool cancelled = false;
  std::string handler_error;

  // Set by on_connected. Until then the read time-out is not applied, and the connect time-out
  // covers the wait.
  bool connected = false;
  const std::function<bool(const sockaddr*)>* admit = nullptr;
  std::string refused_address;  // the last address the admission refused
  // Time of the last header, body piece, upload progress or connection; the read time-out is
  // measured from here.
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_uploaded = 0;

  void touch() { last_activity = Clock::now(); }

  bool cancel_requested() {
    // The answer is latched in `cancelled`, so perform can still tell a cancellation from other
    // endings after the loop.
    if (cancel && cancel->cancelled()) cancelled = true;
    return cancelled;
  }

  // A head is final unless it is informational or a redirect that libcurl goes on to follow (or
  // refuses as one too many, which fails the exchange).
  bool final_head() const {
    if (current_status >= 100 && current_status < 200) return false;
    // With max_redirects 10, a 302 carrying Location is not final, while the same 302 with
    // max_redirects 0 is. A 304 is final either way, and so is a 3xx without Location, since there
    // is nowhere to go.
    if (current_status >= 300 && current_status < 400 && current_status != 304 && max_redirects > 0) {
      for (auto& [k, v] : current_headers) {
        if (iequals(k, "Location")) return false;
      }
    }
    return true;
  }

  void fill_response() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // Falls back to libcurl's code when no status could be read from a status line.
    response.status = current_status ? current_status : static_cast<int>(code);
    response.headers = current_headers;
    // libcurl reports -1 for an undeclared length, which leaves content_length empty; a declared 0
    // is kept as 0.
    curl_off_t len = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (len >= 0) response.content_length = static_cast<std::uint64_t>(len);
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    // The string belongs to the easy handle, so it is copied into the response.
    if (url) response.url = url;
  }

  // Returns false when the handler wants to stop or failed.
  bool deliver_head() {
    // Set before the handler runs, so that the outcome still reports a head when the handler stops
    // or throws.
    head_delivered = true;
    fill_response();
    if (!handlers->on_head) return true;
    // The call comes from inside libcurl, whose C code an exception must not unwind through; its
    // text is kept and perform reports it.
    try {
      if (!handlers->on_head(response)) {
        stopped = true;
        return false;
      }
    } catch (const std::exception& e) {
      handler_error = e.what();
      return false;
    }
    return true;
  }
};

// Sorts libcurl's codes into the coarse classes of Outcome. Failures while receiving, among
// others, fall under `other`.
Outcome::Failure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Outcome::Failure::timed_out;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR: return Outcome::Failure::connection;
    default: return Outcome::Failure::other;
  }
}

// libcurl hands over one complete header line per call, including the status line and the blank
// line that ends a head. Returning anything but the full length aborts the transfer.
size_t on_header(char* buf, size_t size, size_t n, void* ud) {
  auto& x = *static_cast<Exchange*>(ud);
  size_t len = size * n;
  x.touch();
  if (x.head_delivered) return len;  // trailers of a chunked body
  std::string_view line = trim(std::string_view(buf, len));
  if (line.starts_with("HTTP/")) {
    // A new head begins, perhaps after a 100 or a redirect, so the fields of the previous one are
    // dropped.
    x.current_headers.clear();
    x.current_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 404 Not Found" the space is at index 8, and the three characters from index
      // 9 give 404. If they are not a number, the status stays 0.
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), x.current_status);
    }
    return len;
  }
  if (line.empty()) {
    // The blank line ends this head. One that is not final is passed over, and the next status
    // line starts afresh.
    if (x.final_head() && !x.deliver_head()) return 0;
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x.current_headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

size_t on_write(char* buf, size_t size, size_t n, void* ud) {
  auto& x = *static_cast<Exchange*>(ud);
  size_t len = size * n;
  x.touch();
  // Reporting the bytes as consumed lets libcurl go on to the next response; returning 0 would
  // abort the exchange.
  if (!x.head_delivered) return len;  // the body of a response that was not the final one
  if (x.cancel_requested()) return 0;
  if (!x.handlers->on_body || len == 0) return len;
  try {
    if (!x.handlers->on_body(std::string_view(buf, len))) {
      x.stopped = true;
      return 0;
    }
  } catch (const std::exception& e) {
    x.handler_error = e.what();
    return 0;
  }
  return len;
}

// Received data is noted by on_header and on_write, so only a change in the upload count matters
// here. It keeps a long upload from counting as idle. A non-zero result makes libcurl abort.
int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& x = *static_cast<Exchange*>(ud);
  if (ulnow != x.last_uploaded) {
    x.last_uploaded = ulnow;
    x.touch();
  }
  return x.cancel_requested() || x.stopped ? 1 : 0;
}

// Opens a socket only for an address the client's admission accepts.
curl_socket_t open_admitted(void* ud, curlsocktype, curl_sockaddr* a) {
  auto& x = *static_cast<Exchange*>(ud);
  if (!(*x.admit)(&a->addr)) {
    x.refused_address = socket_address_text(&a->addr);
    // Makes libcurl give up this address and try the next one the name resolved to, if there is
    // one. The refused address is remembered for the error message in perform.
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec keeps the socket from being inherited by programs this process starts.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// libcurl calls this when the connection is ready, handshakes included, and the request is about
// to be sent. Reused connections come through here too, so the read time-out also covers them.
int on_connected(void* ud, char*, char*, int, int) {
  auto& x = *static_cast<Exchange*>(ud);
  x.connected = true;
  x.touch();
  return CURL_PREREQFUNC_OK;
}

// Runs for each new TLS context, after libcurl has set up its own trust. The store takes its own
// reference to each certificate, so the vector's owner still frees its references.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* ud) {
  auto* certs = static_cast<std::vector<X509*>*>(ud);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* c : *certs) X509_STORE_add_cert(store, c);  // a duplicate is harmless
  ERR_clear_error();
  return CURLE_OK;
}

// Reads the PEM certificates one after another. The caller owns the returned X509 objects and must
// free them; Client::Impl does so in its destructor.
Result<std::vector<X509*>> load_certificates(const std::filesystem::path& file) {
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    return fail("{}: cannot read the certificate file", file.string());
  }
  std::vector<X509*> certs;
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(c);
  // The read that ends the loop leaves an error in OpenSSL's per-thread queue, where a later TLS
  // call on this thread could take it for its own.
  ERR_clear_error();
  BIO_free(bio);
  if (certs.empty()) return fail("{}: no certificate found", file.string());
  return certs;
}

}  // namespace

std::optional<std::string> url_error(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::string("out of memory");
  // The flag accepts schemes that libcurl itself does not support, so a pass means well-formed,
  // not fetchable; perform limits requests to http and https. A URL without a scheme is an error
  // here.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return std::nullopt;
  return std::string(curl_url_strerror(rc));
}

// Each result views a string literal, so it stays valid for the life of the program. status_text
// relies on the empty default to print a bare number, such as "299".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(int status) {
  auto reason = reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The view points into `headers`, so it is valid only while this response is neither changed nor
// destroyed.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

namespace {
// Guards host_map_entries. host_map returns a copy, so no reference to the list leaves the lock.
std::mutex host_map_mu;
std::vector<std::string> host_map_entries;
}  // namespace

void set_host_map(std::vector<std::string> entries) {
  std::lock_guard lock(host_map_mu);
  host_map_entries = std::move(entries);
}

std::vector<std::string> host_map() {
  std::lock_guard lock(host_map_mu);
  return host_map_entries;
}

bool valid_host_map_entry(std::string_view entry) {
  const auto first = entry.find(':');
  if (first == 0 || first == std::string_view::npos) return false;
  const auto second = entry.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view host = entry.substr(0, first), port = entry.substr(first + 1, second - first - 1);
  std::string address(entry.substr(second + 1));
  if (host.find_first_of(" \t[]/") != std::string_view::npos) return false;
  int n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first character that is not a digit, so "80x" parses as 80; comparing
  // `p` with the end refuses it.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535) return false;
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are not
  // used, just whether parsing worked.
  unsigned char buf[16];
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    return ::inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), buf) == 1;
  return ::inet_pton(AF_INET, address.c_str(), buf) == 1;
}

// Owns the handles and lists that outlive a single request. The multi handle holds the connections
// kept for reuse.
struct Client::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* resolve = nullptr;
  std::vector<X509*> extra_certs;
  char error[CURL_ERROR_SIZE] = {};

  ~Impl() {
    // The easy handle goes first: it refers to the resolve list and the certificates, which must
    // outlive it.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (resolve) curl_slist_free_all(resolve);
    for (X509* c : extra_certs) X509_free(c);
  }
};

Result<std::unique_ptr<Client>> Client::create(ClientOptions options) {
  // Must come before any other libcurl call here. On each early return below, Impl's destructor
  // frees what was built so far.
  global_init();
  auto impl = std::make_unique<Impl>();
  if (!options.extra_ca_file.empty()) {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    // add_extra_ca casts libcurl's TLS context to OpenSSL's SSL_CTX, which is valid only when
    // libcurl uses OpenSSL.
    if (!v->ssl_version || !std::string_view(v->ssl_version).starts_with("OpenSSL")) {
      return fail("an extra CA file needs libcurl built on OpenSSL");
    }
    auto certs = load_certificates(options.extra_ca_file);
    if (!certs) return std::unexpected(certs.error());
    impl->extra_certs = std::move(*certs);
  }
  impl->multi = curl_multi_init();
  impl->easy = curl_easy_init();
  if (!impl->multi || !impl->easy) return fail("failed to set up the HTTP client");
  for (const std::string& entry : options.resolve) {
    if (!valid_host_map_entry(entry)) return fail("not a host map entry (HOST:PORT:ADDRESS): {}", entry);
    // On failure the append returns null and leaves the old list as it was. Going through `next`
    // keeps that list owned by Impl, so it is still freed.
    curl_slist* next = curl_slist_append(impl->resolve, entry.c_str());
    if (!next) return fail("failed to set up the HTTP client");
    impl->resolve = next;
  }
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(impl)));
}

Client::Client(ClientOptions options, std::unique_ptr<Impl> impl) : options_(std::move(options)), impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type; unique_ptr could not delete it where it is only
// declared.
Client::~Client() = default;

Outcome Client::perform(const Request& request, const Handlers& handlers, const CancelToken* cancel) {
  CURL* e = impl_->easy;
  // Options start from scratch on every request; live connections stay in the multi handle.
  curl_easy_reset(e);
  // libcurl may leave the buffer untouched, so a message from the previous request could otherwise
  // show up in this one's error.
  impl_->error[0] = '\0';

  Exchange x;
  x.handlers = &handlers;
  x.cancel = cancel;
  x.easy = e;
  x.max_redirects = options_.max_redirects;

  Outcome out;
  if (cancel && cancel->cancelled()) {
    out.end = Outcome::End::cancelled;
    return out;
  }
  if (auto bad = request_error(request)) {
    // `end` starts out as failed, so setting the text is enough.
    out.error = std::move(*bad);
    return out;
  }

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // libcurl keeps the pointer to this list without copying it, so the list lives in Impl.
  if (impl_->resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, impl_->resolve);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl_->error);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  if (options_.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.max_redirects);
  }
  if (!options_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  }
  if (options_.total_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  }
  if (options_.tcp_keepalive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.tcp_keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.tcp_keepalive.count()));
  }
  // An empty proxy string also overrides the environment variables. With an admission check, a
  // proxy would leave only the proxy's own address to be checked.
  if (!options_.environment_proxy || options_.admit_address) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (options_.admit_address) {
    x.admit = &options_.admit_address;
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_admitted);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  }
  // Without this, a proxy's reply to CONNECT would reach on_header, and its 200 would be taken for
  // the final head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!impl_->extra_certs.empty()) {
    // Turns off libcurl's cached certificate store, so that add_extra_ca extends a store made for
    // that one connection.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &impl_->extra_certs);
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  // Progress reporting is off by default, and on_progress would then not be called.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);

  curl_slist* header_list = nullptr;
  auto add_header = [&](const std::string& line) {
    if (curl_slist* l = curl_slist_append(header_list, line.c_str())) header_list = l;
  };
  // "Name:" would remove the header; "Name;" is libcurl's way to send it empty.
  for (auto& [k, v] : request.headers) add_header(v.empty() ? k + ";" : k + ": " + v);

  const std::string& method = request.method;
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Also tells libcurl not to wait for a body, whatever length the response declares.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      // Replaces just the method word. The body options below are what make libcurl send a body,
      // so PUT or PATCH works like POST.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    static const std::string empty;  // libcurl keeps the body pointer until the transfer ends
    const std::string& body = request.body ? *request.body : empty;
    // With the length given, the body may contain NUL bytes; otherwise libcurl would measure it
    // with strlen.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    add_header("Expect:");  // no 100-continue round trip
    // libcurl labels a body as a form unless told otherwise: the body's type is the caller's to give.
    if (std::none_of(request.headers.begin(), request.headers.end(), [](const auto& h) { return iequals(h.first, "Content-Type"); }))
      add_header("Content-Type:");
  }
  // libcurl uses the list without copying it, so it must live until the handle has left the multi
  // handle; it is freed when perform returns.
  Slist headers(header_list);
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  curl_multi_add_handle(impl_->multi, e);
  CURLcode code = CURLE_OK;
  bool finished = false;
  std::string own_error;
  Outcome::Failure own_failure = Outcome::Failure::other;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(impl_->multi, &running);
    if (mc != CURLM_OK) {
      own_error = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(impl_->multi, &left)) {
        // curl_multi_perform reports only errors of the multi interface. How the transfer itself
        // ended comes through this message.
        if (m->msg == CURLMSG_DONE && m->easy_handle == e) code = m->data.result;
      }
      finished = true;
      break;
    }
    // Checked after each round, since a callback may have set one of these during
    // curl_multi_perform.
    if (x.cancel_requested() || x.stopped || !x.handler_error.empty()) break;
    if (handlers.keep_waiting && !handlers.keep_waiting()) {
      x.stopped = true;
      break;
    }
    // Upper limit for one wait, so that cancellation and keep_waiting are looked at even when the
    // network is silent.
    int wait_ms = 50;
    if (options_.read_timeout.count() > 0 && x.connected) {
      auto idle = Clock::now() - x.last_activity;
      if (idle >= options_.read_timeout) {
        own_error = fmt::format("Operation timed out after {} milliseconds with no data received",
                                std::chrono::duration_cast<std::chrono::milliseconds>(idle).count());
        own_failure = Outcome::Failure::timed_out;
        break;
      }
      // The added 1 makes up for the fraction the cast cuts off, so the loop does not wake just
      // short of the limit. With a limit of 60000 ms and 59980 ms idle, this gives 21, and the
      // wait shrinks from 50 to 21 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options_.read_timeout - idle).count() + 1;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
    }
    // Returns early when a socket becomes ready, so the wait does not slow down a running
    // transfer.
    curl_multi_poll(impl_->multi, nullptr, 0, wait_ms, nullptr);
  }
  // Removing an unfinished transfer aborts it.
  curl_multi_remove_handle(impl_->multi, e);

  // A response without a head line of its own (no body either) is delivered at its end.
  if (finished && code == CURLE_OK && !x.head_delivered) x.deliver_head();
  // The order matters: an exchange ended by a handler or a cancellation may also leave an error in
  // `code`, so the recorded reasons come first and libcurl's result last.
  if (!x.handler_error.empty()) {
    out.end = Outcome::End::failed;
    out.error = x.handler_error;
  } else if (x.cancelled) {
    out.end = Outcome::End::cancelled;
  } else if (x.stopped) {
    out.end = Outcome::End::stopped;
  } else if (!own_error.empty()) {
    out.end = Outcome::End::failed;
    out.error = std::move(own_error);
    out.failure = own_failure;
  } else if (code == CURLE_COULDNT_CONNECT && !x.refused_address.empty()) {
    out.end = Outcome::End::failed;
    out.permanent = true;
    out.error = fmt::format("Refused to connect to {}", x.refused_address);
    out.failure = Outcome::Failure::connection;
  } else if (code != CURLE_OK) {
    out.end = Outcome::End::failed;
    // These codes come from the request or from how libcurl was built, so a repeat would fail in
    // the same way.
    out.permanent = code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT || code == CURLE_NOT_BUILT_IN ||
                    code == CURLE_BAD_FUNCTION_ARGUMENT;
    std::string_view detail = impl_->error;
    out.error = detail.empty() ? curl_easy_strerror(code) : fmt::format("{}: {}", curl_easy_strerror(code), detail);
    out.failure = failure_of(code);
  } else {
    out.end = Outcome::End::complete;
  }
  out.head = x.head_delivered;
  // A stopped, cancelled or failed exchange also hands over its head if that had arrived.
  if (out.head) out.response = std::move(x.response);
  return out;
}

Result<BufferedResponse> Client::fetch(const Request& request, std::size_t max_body, const CancelToken* cancel) {
  BufferedResponse r;
  bool too_large = false;
  Handlers h;
  h.on_body = [&](std::string_view piece) {
    // Tested before appending, so the buffer never grows past the limit. With max_body 10 and 8
    // bytes held, a piece of 2 fits and a piece of 3 ends the exchange.
    if (r.body.size() + piece.size() > max_body) {
      too_large = true;
      return false;
    }
    r.body.append(piece);
    return true;
  };
  Outcome o = perform(request, h, cancel);
  // Comes before the look at `end`, where the handler's refusal would show up merely as stopped.
  if (too_large) return fail("response body exceeds {} bytes", max_body);
  switch (o.end) {
    case Outcome::End::complete:
      r.head = std::move(o.response);
      return r;
    case Outcome::End::cancelled:
      return fail("request cancelled");
    case Outcome::End::stopped:
    case Outcome::End::failed:
      break;
  }
  return fail_text(o.error.empty() ? std::string("request failed") : o.error);
}

}  // namespace orbitane::http
