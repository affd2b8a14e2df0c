// DevTools protocol messages as a browser writes them on its pipe (NUL-ended JSON texts): a call
// waiting for its reply and the events after it, with a responder that answers events, over any
// bytes. A small message limit lets the fuzzer reach the skipping of oversized messages.
#include <fuzzer/FuzzedDataProvider.h>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "desktop/devtools_pipe.hpp"
#include "fuzz_check.hpp"

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  using namespace std::chrono_literals;
  static const bool once = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
  // More than a pipe holds would block the writer below.
  if (size > 60000) return 0;
  FuzzedDataProvider in(data, size);
  desktop::DevToolsPipeOptions options;
  options.max_message = in.ConsumeIntegralInRange<std::size_t>(16, 4096);
  options.max_events = in.ConsumeIntegralInRange<std::size_t>(1, 8);
  const std::string messages = in.ConsumeRemainingBytesAsString();

  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) std::abort();
  write_all(from[1], messages);
  ::close(from[1]);
  {
    desktop::DevToolsPipe pipe(to[1], from[0], -1, options);
    // The headless browser's own responder: dialogs are dismissed in the session that opened them
    // (whatever JSON the event gives as its session).
    pipe.set_responder([](const Json& event) -> std::optional<Json> {
      auto method = event.find("method");
      auto session = event.find("sessionId");
      if (method == event.end() || *method != "Page.javascriptDialogOpening" || session == event.end()) return std::nullopt;
      return Json{{"method", "Page.handleJavaScriptDialog"}, {"params", {{"accept", false}}}, {"sessionId", *session}};
    });
    auto reply = pipe.call("Browser.getVersion", Json::object(), "", 200ms);
    if (reply) FUZZ_CHECK(reply->is_object());
    else FUZZ_CHECK(!reply.error().empty());
    for (int i = 0; i < 16; ++i) {
      auto ev = pipe.wait_event([](const Json&) { return true; }, 0ms);
      if (!ev || !*ev) break;
      FUZZ_CHECK((*ev)->is_object() && (*ev)->contains("method"));
    }
    FUZZ_CHECK(pipe.wait_closed(200ms));
  }
  ::close(to[0]);
  ::close(to[1]);
  ::close(from[0]);
  return 0;
}
