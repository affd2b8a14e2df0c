/*
 * Calls proxy_http_get, proxy_http_post and proxy_http_post_multipart against test servers and
 * compares the returned Result with the text or error expected. Outside the multipart case, a test
 * registers paths on a FaultServer, makes the call, then checks the result and, where the request
 * itself matters, what the server recorded in hits or requests. The multipart case uses
 * RawCapture, a socket server on its own thread that takes one connection and keeps its bytes. A
 * path must be registered before the call that needs it, and threads are joined before the objects
 * they refer to go away.
 */
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sessions/http_proxy.hpp"
#include "support/fault_server.hpp"

namespace orbitane::sessions {
namespace {
using namespace std::chrono_literals;
using test::FaultServer;

// Answers every request with `status`, `body` and, when not empty, `content_type`.
void answer(FaultServer& s, const std::string& path, int status, std::string body, std::string content_type = "") {
  // The lambda copies its captures because the handler runs later, when the arguments of this
  // function are gone.
  s.handle(path, [=](const httplib::Request&, httplib::Response& res, int) {
    res.status = status;
    // With both strings empty set_content is skipped, so the handler adds neither a body nor a
    // Content-Type.
    if (!body.empty() || !content_type.empty()) res.set_content(body, content_type);
  });
}

TEST(HttpProxy, StatusDecidesBetweenTextAndError) {
  FaultServer s;
  answer(s, "/ok", 200, "hello", "text/plain");
  answer(s, "/none", 204, "");
  // The JSON error body is not unpacked: the expected error is "HTTP 500: " followed by the body
  // as sent.
  answer(s, "/boom", 500, R"({"error":{"message":"bad model"}})", "application/json");
  answer(s, "/missing", 404, "");
  answer(s, "/nowhere", 302, "moved?", "text/plain");  // a redirect without Location is an answer
  s.handle("/moved", [](const httplib::Request&, httplib::Response& res, int) {
    res.status = 301;
    res.set_header("Location", "/ok");
  });
  s.handle("/loop", [](const httplib::Request&, httplib::Response& res, int) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  // want holds either a value or an error, so one comparison checks both which of the two came
  // back and its text.
  struct Case { std::string path; Result<Json> want; };
  const Case cases[] = {
      {"/ok", Json("hello")},
      {"/none", Json("")},
      {"/boom", fail_text(R"(HTTP 500: {"error":{"message":"bad model"}})")},
      {"/missing", fail_text("HTTP 404: (empty response)")},
      {"/nowhere", fail_text("HTTP 302: moved?")},
      {"/moved", Json("hello")},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_http_get(s.url(c.path), {}), c.want) << c.path;
  auto loop = proxy_http_get(s.url("/loop"), {});
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().find("redirect"), std::string::npos) << loop.error();
  EXPECT_EQ(s.hits("/loop"), 11);  // the first request and ten redirects
}

TEST(HttpProxy, BodyIsDecodedByItsDeclaredCharset) {
  FaultServer s;
  struct Case { std::string content_type; std::string bytes; std::string text; };
  // The split literal "a\xFF" "b" is needed because a hex escape takes all hex digits that follow,
  // so "\xFFb" would be read as one escape.
  const Case cases[] = {
      {"text/html; charset=utf-8", "caf\xC3\xA9 \xE4\xBD\xA0", "café 你"},
      {"text/html; charset=gbk", "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7", "你好，世界"},
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "café"},
      {"text/plain", "caf\xC3\xA9", "café"},                 // none named: UTF-8
      {"application/octet-stream", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},  // malformed: U+FFFD
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string path = "/c" + std::to_string(i);
    // Each case has its own path, /c0, /c1 and so on, so a handler never has to be replaced while
    // the server runs.
    answer(s, path, 200, cases[i].bytes, cases[i].content_type);
    EXPECT_EQ(proxy_http_get(s.url(path), {}), Json(cases[i].text)) << cases[i].content_type;
  }
  // The error text is decoded the same way.
  answer(s, "/err", 400, "\xB4\xED\xCE\xF3", "text/plain; charset=GB2312");
  // The charset must be applied before the "HTTP 400: " prefix is joined on, as the finished
  // string is UTF-8 and the body bytes are not.
  EXPECT_EQ(proxy_http_get(s.url("/err"), {}), fail_text("HTTP 400: 错误"));
}

TEST(HttpProxy, PostSendsBodyAndHeadersUnchanged) {
  FaultServer s;
  answer(s, "/chat", 200, "{}", "application/json");
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"你好\u0000"}]})";
  auto r = proxy_http_post(s.url("/chat"),
                           {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test"}}, body);
  ASSERT_TRUE(r) << r.error();
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  // A User-Agent is sent only when the caller gives one; Accept is the header that gets a default.
  EXPECT_FALSE(seen[0].headers.contains("User-Agent"));

  // The caller's Accept and User-Agent replace the defaults; a body with NUL bytes goes whole.
  const std::string binary("a\0b", 3);
  // The explicit length 3 keeps the bytes after the NUL, which a plain C string would drop. The
  // header is spelled "accept" to show that a caller's header displaces the default whatever its
  // case.
  ASSERT_TRUE(proxy_http_post(s.url("/chat"), {{"accept", "text/html"}, {"User-Agent", "probe/1"}}, binary));
  seen = s.requests();
  EXPECT_EQ(seen[1].header("Accept"), "text/html");
  EXPECT_EQ(seen[1].headers.count("Accept"), 1u);
  EXPECT_EQ(seen[1].header("User-Agent"), "probe/1");
  EXPECT_EQ(seen[1].body, binary);
  // Without a Content-Type of the caller's the body goes unlabelled.
  EXPECT_FALSE(seen[1].headers.contains("Content-Type")) << seen[1].header("Content-Type");
}

// One request read off the wire as it came: the test server library would parse a multipart body
// into its parts, and the point here is the bytes.
class RawCapture {
 public:
  // Binds, listens and only then starts the thread, so a client may connect as soon as the
  // constructor returns: the kernel queues the connection until serve() accepts it.
  RawCapture() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves the port at 0, which asks the kernel for a free one; getsockname
    // reads back which one it gave.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down wakes an accept() that no client ever answered, so the join
  // cannot hang on it. The descriptor is closed after the join, since serve() may still be using
  // it until then.
  ~RawCapture() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }
  // The request head (up to the blank line) and the body.
  std::string head;
  // Both strings are filled before the reply is written, so the test reads them after its call has
  // returned.
  std::string body;

 private:
  // Serves one connection: reads until the head and the announced body are in, splits them, and
  // answers with a fixed reply.
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    // npos means that the blank line has not been seen yet; afterwards need is the total number of
    // bytes to expect.
    std::size_t need = std::string::npos;
    while (need == std::string::npos || got.size() < need) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      // The search covers all of got, not just the latest read, because the blank line may be
      // split between two reads.
      auto end = got.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        head = got.substr(0, end);
        std::smatch m;
        std::regex_search(head, m, std::regex("\r\nContent-Length: (\\d+)", std::regex::icase));
        // The 4 is the length of the blank line's "\r\n\r\n". With a head of 200 bytes and
        // Content-Length 50, reading goes on until 254 bytes are in. Without a Content-Length the
        // body counts as empty.
        need = end + 4 + (m.empty() ? 0 : std::stoul(m[1]));
      }
    }
    // If the connection ended before the blank line, need is still npos and body stays empty.
    if (need != std::string::npos) body = got.substr(std::min(got.size(), head.size() + 4));
    // Content-Length 6 is the length of "queued" and must change with it.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nqueued";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpProxy, MultipartBodyByteForByte) {
  RawCapture s;
  // The repeated name and the CRLF inside a value are deliberate: both parts must survive, in
  // order, and the value must go out unescaped.
  const std::vector<FormField> fields = {
      {"model", "m"}, {"input_reference[]", "a"}, {"input_reference[]", "b"}, {"prompt", "多行\r\n文本"}};
  // The caller's Content-Type must lose here, whatever its case, since only the generated one
  // carries the boundary the body is built with.
  auto r = proxy_http_post_multipart(
      s.url(), {{"content-TYPE", "application/json"}, {"Authorization", "Bearer x"}}, fields);
  ASSERT_EQ(r, Json("queued"));
  EXPECT_TRUE(s.head.starts_with("POST /upload HTTP/1.1\r\n")) << s.head;
  std::smatch m;
  std::regex_search(s.head, m, std::regex("\r\n[Cc]ontent-[Tt]ype: ([^\r]*)"));
  ASSERT_FALSE(m.empty()) << s.head;
  std::string lower = s.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The first and last occurrence coincide only when there is exactly one such header; the earlier
  // match has already shown that there is at least one.
  EXPECT_EQ(lower.find("\r\ncontent-type:"), lower.rfind("\r\ncontent-type:")) << "one Content-Type: " << s.head;
  EXPECT_NE(s.head.find("\r\nAuthorization: Bearer x"), std::string::npos) << s.head;
  // A copy, because the next match overwrites m, whose new groups then point into ct.
  const std::string ct = m[1];
  ASSERT_TRUE(std::regex_match(ct, m, std::regex("multipart/form-data; boundary=([0-9a-f]{16}(-[0-9a-f]{16}){3})")))
      << ct;
  // The boundary differs on each call, so the expected body is assembled around the one announced
  // in the header: "--" and the boundary before each part, and a further "--" at the end.
  const std::string b = m[1];
  const std::string want = "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n" +
                           "--" + b + "\r\nContent-Disposition: form-data; name=\"input_reference[]\"\r\n\r\na\r\n" +
                           "--" + b + "\r\nContent-Disposition: form-data; name=\"input_reference[]\"\r\n\r\nb\r\n" +
                           "--" + b + "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n多行\r\n文本\r\n" +
                           "--" + b + "--\r\n";
  EXPECT_EQ(s.body, want);

  // Boundaries differ per call; a name cannot close its own header.
  EXPECT_NE(multipart_boundary(), multipart_boundary());
  // In a name the quote, CR and LF become %22, %0D and %0A, while the colon and space stay. The
  // text after the line break therefore remains inside the quoted name and starts no header of its
  // own.
  EXPECT_EQ(multipart_body({{"a\"\r\nX-Evil: 1", "v"}}, "B"),
            "--B\r\nContent-Disposition: form-data; name=\"a%22%0D%0AX-Evil: 1\"\r\n\r\nv\r\n--B--\r\n");
  // No fields still gives a closing delimiter, not an empty string.
  EXPECT_EQ(multipart_body({}, "B"), "--B--\r\n");
}

TEST(HttpProxy, ConcurrentCallsShareNothing) {
  FaultServer s;
  s.handle("/echo", [](const httplib::Request& req, httplib::Response& res, int) {
    res.set_content(req.body, "text/plain; charset=utf-8");
  });
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<Result<Json>> got(32);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // i is captured by value because the loop changes it while the threads run. Each body carries
    // its number, so an answer delivered to the wrong call shows up as a mismatch.
    threads.emplace_back([&, i] { got[i] = proxy_http_post(s.url("/echo"), {{"X-N", std::to_string(i)}}, "体" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], Json("体" + std::to_string(i))) << i;
}

TEST(HttpProxy, TlsTrustIsChecked) {
  FaultServer s(FaultServer::Scheme::https);
  answer(s, "/secure", 200, "secret", "text/plain");
  // Default settings must refuse the test server's certificate, and the error must say so: a
  // failure for another reason would not prove the check.
  auto refused = proxy_http_get(s.url("/secure"), {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  // The same server once its certificate is trusted: the refusal was about trust only.
  ProxySettings trusted;
  trusted.extra_ca_file = s.ca_file();
  EXPECT_EQ(proxy_http_get(s.url("/secure"), {}, trusted), Json("secret"));
}

TEST(HttpProxy, BadRequestsAndLimits) {
  FaultServer s;
  answer(s, "/x", 200, "x", "text/plain");
  // A line break in a header value would start a second header on the wire, so the call must fail
  // before sending. The same goes for a space in a header name.
  EXPECT_FALSE(proxy_http_get(s.url("/x"), {{"X-A", "v\r\nX-Injected: 1"}}));
  EXPECT_FALSE(proxy_http_get(s.url("/x"), {{"Bad Name", "v"}}));
  EXPECT_FALSE(proxy_http_get("not a url", {}));
  EXPECT_FALSE(proxy_http_get("ftp://127.0.0.1/x", {}));
  // Zero hits proves that the two malformed header calls were stopped on the client's side, not
  // answered with an error.
  EXPECT_EQ(s.hits("/x"), 0);
  EXPECT_FALSE(proxy_http_get("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/", {}));

  s.serve("/slow", test::Resource::pattern(1 << 20),
          [](int, const httplib::Request&) { return test::Reply{.stall_after = 1000}; });
  ProxySettings quick;
  // The stalled reply never completes, so it is this limit that has to end the call.
  quick.total_timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto slow = proxy_http_get(s.url("/slow"), {}, quick);
  EXPECT_FALSE(slow);
  // The bound is far above 300 ms to leave room for a slow machine while still catching a call
  // that ignores the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // A server of its own, so that wait_for_stall below concerns the request to be cancelled and not
  // the one that timed out above.
  FaultServer held;
  held.serve("/slow", test::Resource::pattern(1 << 20),
             [](int, const httplib::Request&) { return test::Reply{.stall_after = 1000}; });
  CancelToken quitting;
  // Cancels from a second thread once the reply has stalled, because the main thread is then
  // blocked inside the call.
  std::thread raise([&] {
    held.wait_for_stall(10s);
    quitting.cancel();
  });
  EXPECT_EQ(proxy_http_get(held.url("/slow"), {}, {}, &quitting), fail_text("request cancelled"));
  raise.join();

  // 3 << 20 is 3145728 bytes against a limit of 1048576, so the call must fail instead of
  // returning a shortened body.
  s.serve("/big", test::Resource::pattern(3 << 20));
  ProxySettings small;
  small.max_body = 1 << 20;
  auto big = proxy_http_get(s.url("/big"), {}, small);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("exceeds"), std::string::npos);
}

}  // namespace
}  // namespace orbitane::sessions
