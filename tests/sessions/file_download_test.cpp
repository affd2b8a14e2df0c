/*
 * Downloads from a local FaultServer that can refuse, stall or break off on request, and compares
 * the returned result, the file on disk and the progress events. A transfer runs on the calling
 * thread, so cancelling one takes a second thread. The media-only cases add rules on content type,
 * size and address, and show that a refused download leaves no file, whereas a broken ordinary one
 * keeps the part received. Timing is tested exactly on ProgressThrottle with made-up time points
 * and only by loose bounds on real transfers. The last case watches the memory of the process
 * during a body of 1 GiB.
 */
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "sessions/file_download.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::sessions {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FaultServer;
using test::Reply;
using test::Resource;

// Keeps every event as the wire would carry it.
class RecordingEmitter : public EventEmitter {
 public:
  // The text is dumped from the payload before it becomes a Json, so it still shows the declared
  // key order that a comparison of Json values ignores.
  struct Event {
    std::string name;
    std::string text;  // the payload in its declared key order
    Json payload;
  };
  void emit(std::string_view event, const Json& payload) override { add(event, to_compact(payload), payload); }
  void emit_ordered(std::string_view event, const OrderedJson& payload) override {
    add(event, to_compact(payload), Json(payload));
  }
  // Returns a copy taken under the lock, so the caller can walk it while further events arrive.
  std::vector<Event> events() const {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  void add(std::string_view name, std::string text, Json payload) {
    std::lock_guard lock(m_);
    events_.push_back({std::string(name), std::move(text), std::move(payload)});
  }
  mutable std::mutex m_;
  std::vector<Event> events_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// An event is due when more than 50 whole milliseconds have passed since the last one let through.
// A refusal does not move that mark: 51 ms is accepted although 50 ms was refused just before.
TEST(FileDownload, ThrottleCountsWholeMilliseconds) {
  const auto t0 = Clock::now();
  ProgressThrottle t(t0, 50ms);
  EXPECT_FALSE(t.due(t0 + 30ms));
  EXPECT_FALSE(t.due(t0 + 50ms));
  EXPECT_FALSE(t.due(t0 + 50ms + 999us));  // 50.999 ms counts as 50
  EXPECT_TRUE(t.due(t0 + 51ms));
  // The call that returned true has itself moved the mark, so the next times count from here: 30
  // ms is too early and 60 ms is enough.
  const auto t1 = t0 + 51ms;  // the last event
  EXPECT_FALSE(t.due(t1 + 30ms));
  EXPECT_TRUE(t.due(t1 + 60ms));
  const auto t2 = t1 + 60ms;
  EXPECT_FALSE(t.due(t2 + 50ms));
  EXPECT_TRUE(t.due(t2 + 51ms));
}

TEST(FileDownload, QuickDownloadSendsOnlyTheFinalEvent) {
  FaultServer s;
  // Small enough to arrive before the throttle lets a first event through, which leaves just the
  // closing one.
  s.serve("/f.bin", Resource::pattern(100'000));
  test::TempDir dir;
  const fs::path target = dir / "deep" / "er" / "f.bin";  // missing folders are made
  RecordingEmitter ev;
  auto r = fs_download_file(ev, "d1", s.url("/f.bin"), target.string());
  ASSERT_TRUE(r) << r.error();
  // Success carries no value: the result is a JSON null.
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(read_file(target), Resource::pattern(100'000).whole());
  auto events = ev.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "download_progress");
  EXPECT_EQ(events[0].text, R"({"id":"d1","downloaded":100000,"total":100000})");
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), kDownloadUserAgent);
  // Fixes the length as well, so an accidental change to the constant is noticed even though the
  // comparison above would follow it.
  EXPECT_EQ(kDownloadUserAgent.size(), 127u);
}

TEST(FileDownload, ReplacesAnExistingFileAndWorksWithoutALength) {
  FaultServer s;
  // Without a declared length the total is unknown, and the events say null instead of a guess.
  s.serve("/nolen", Resource::text("fresh"), [](int, const httplib::Request&) { return Reply{.declare_length = false}; });
  test::TempDir dir;
  const fs::path target = dir / "t.txt";
  // Longer than the new body of 5 bytes, so a target that was not emptied first would keep a tail.
  write_file(target, "a much longer older content");
  RecordingEmitter ev;
  ASSERT_TRUE(fs_download_file(ev, "x", s.url("/nolen"), target.string()));
  EXPECT_EQ(read_file(target), "fresh");
  for (const auto& e : ev.events()) EXPECT_TRUE(e.payload["total"].is_null()) << e.text;
  EXPECT_EQ(ev.events().back().text, R"({"id":"x","downloaded":5,"total":null})");
}

TEST(FileDownload, FailuresAndWhatTheyLeave) {
  FaultServer s;
  s.serve("/gone", Resource::text("x"), [](int, const httplib::Request&) { return Reply{.status = 404}; });
  s.serve("/cut", Resource::pattern(1 << 20), [](int, const httplib::Request&) { return Reply{.drop_after = 300'000}; });
  // Without a length the end of the body is only known from the chunked framing.
  s.serve("/cut-chunked", Resource::pattern(1 << 20),
          [](int, const httplib::Request&) { return Reply{.declare_length = false, .drop_after = 300'000}; });
  test::TempDir dir;
  const fs::path kept = dir / "kept.txt";
  write_file(kept, "keep me");
  RecordingEmitter ev;

  EXPECT_EQ(fs_download_file(ev, "a", s.url("/gone"), kept.string()),
            fail_text("Download failed with status: 404 Not Found"));
  // The status is checked before the target is opened, so an error page neither replaces the old
  // file nor sends progress.
  EXPECT_EQ(read_file(kept), "keep me");
  EXPECT_TRUE(ev.events().empty());

  for (std::string path : {"/cut", "/cut-chunked"}) {
    const fs::path target = dir / ("partial" + path.substr(1));
    // At 2 MiB this is twice the size of the resource, so leftover old bytes would show in the
    // comparison below.
    write_file(target, std::string(2 << 20, 'z'));
    auto r = fs_download_file(ev, "b", s.url(path), target.string());
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().starts_with("Error while downloading file: ")) << r.error();
    // The old content is gone; the part received stays.
    const std::string got = read_file(target);
    // Only an upper limit: bytes still on their way when the connection drops may be lost. What
    // did arrive must be an unbroken start of the resource.
    EXPECT_LE(got.size(), 300'000u) << path;
    EXPECT_EQ(got, Resource::pattern(1 << 20).slice(0, got.size())) << path;
  }

  // A plain file where a folder is needed: the parent of x.bin cannot be made, and the download
  // fails.
  const fs::path blocker = dir / "file";
  write_file(blocker, "");
  auto under_file = fs_download_file(ev, "c", s.url("/cut"), (blocker / "x.bin").string());
  EXPECT_EQ(under_file, fail_text("Not a directory"));
  // Cut at the NUL this path would name "a", which must not appear.
  auto nul = fs_download_file(ev, "c", s.url("/cut"), (dir / "a").string() + std::string("\0b", 2));
  EXPECT_FALSE(nul);
  EXPECT_FALSE(fs::exists(dir / "a"));
  // Nothing listens on the port. The connection fails before the target is opened, so no empty
  // file is left.
  EXPECT_FALSE(fs_download_file(ev, "c", "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/",
                                (dir / "n").string()));
  EXPECT_FALSE(fs::exists(dir / "n"));

  s.serve("/stall", Resource::pattern(1 << 20), [](int, const httplib::Request&) { return Reply{.stall_after = 1000}; });
  DownloadSettings quick;
  // The server sends 1000 bytes and then falls silent, so the time limit is what ends the
  // transfer.
  quick.total_timeout = 300ms;
  auto slow = fs_download_file(ev, "d", s.url("/stall"), (dir / "stall").string(), quick);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("Error while downloading file: ")) << slow.error();

  // Raised while the body is on its way: the transfer ends at once, not at its time limit.
  FaultServer held;
  // A server of its own, because the first one has already stalled once and waiting on it might be
  // answered by that earlier stall.
  held.serve("/stall", Resource::pattern(1 << 20), [](int, const httplib::Request&) { return Reply{.stall_after = 1000}; });
  CancelToken quitting;
  // The download blocks this thread, so the cancel has to come from another. It waits for the
  // stall first, which makes sure that the body has begun.
  std::thread raise([&] {
    held.wait_for_stall(10s);
    quitting.cancel();
  });
  auto cancelled = fs_download_file(ev, "e", held.url("/stall"), (dir / "cancelled").string(), {}, &quitting);
  raise.join();
  EXPECT_EQ(cancelled, fail_text("Error while downloading file: cancelled"));
}

// An address a model wrote: only media from public addresses, bounded, and nothing left behind.
TEST(FileDownload, MediaOnlyDownloads) {
  FaultServer s;
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(5000, 'p');
  // Builds a handler that sends the body with the given type, either with its length or in chunks.
  // Type and body are captured by value, since the handler runs long after this call has returned,
  // and the chunk provider copies the body again because it runs after the handler.
  auto typed = [](std::string type, std::string body, bool chunked = false) {
    return [type, body, chunked](const httplib::Request&, httplib::Response& res, int) {
      if (chunked) {
        res.set_chunked_content_provider(type, [body](std::size_t, httplib::DataSink& sink) {
          sink.write(body.data(), body.size());
          sink.done();
          return true;
        });
      } else {
        res.set_content(body, type);
      }
    };
  };
  s.handle("/a.png", typed("image/png", png));
  s.handle("/clip.mp4", typed("video/mp4", std::string(3000, 'm'), true));
  // The name says png and the type says HTML: the declared type decides, not the extension.
  s.handle("/page.png", typed("text/html; charset=utf-8", "<html>key</html>"));
  s.handle("/big.png", typed("image/png", std::string(20'000, 'b')));
  // Twice the limit of 10,000 bytes, like big.png, but sent without a length, so the excess can
  // only be found by counting while the bytes arrive.
  s.handle("/big-chunked.png", typed("image/png", std::string(20'000, 'b'), true));
  s.serve("/gone.png", Resource::text("x"), [](int, const httplib::Request&) { return Reply{.status = 404}; });
  test::TempDir dir;
  RecordingEmitter ev;
  DownloadSettings loopback;  // this test's server is on the loopback address
  // Stands in for the default test, which admits public addresses only and would refuse this
  // server.
  loopback.admit_address = [](const sockaddr*) { return true; };
  loopback.max_media_bytes = 10'000;
  auto get = [&](const std::string& path, const fs::path& target, const DownloadSettings& settings) {
    return fs_download_file(ev, "m", s.url(path), target.string(), settings, nullptr, true);
  };

  ASSERT_TRUE(get("/a.png", dir / "a.png", loopback));
  EXPECT_EQ(read_file(dir / "a.png"), png);
  ASSERT_TRUE(get("/clip.mp4", dir / "clip.mp4", loopback));
  EXPECT_EQ(read_file(dir / "clip.mp4").size(), 3000u);
  EXPECT_EQ(get("/page.png", dir / "page.png", loopback), fail_text("Download refused: not a media file (text/html; charset=utf-8)"));
  EXPECT_EQ(get("/big.png", dir / "big.png", loopback), fail_text("Download refused: larger than 10000 bytes"));
  EXPECT_EQ(get("/big-chunked.png", dir / "big-chunked.png", loopback), fail_text("Download refused: larger than 10000 bytes"));
  EXPECT_EQ(get("/gone.png", dir / "gone.png", loopback), fail_text("Download failed with status: 404 Not Found"));
  // Refused or failed, a media download leaves nothing under the target name.
  for (auto name : {"page.png", "big.png", "big-chunked.png", "gone.png"}) EXPECT_FALSE(fs::exists(dir / name)) << name;

  // Without a test's admission only public addresses are connected to: the loopback server in
  // any spelling, and a redirect to it, never sees a request.
  FaultServer hop;
  hop.serve("/hop.png", Resource::text(""), [&](int, const httplib::Request&) {
    return Reply{.status = 302, .location = s.url("/a.png")};
  });
  // Compared again at the end: the refusals must come before a request is sent, not after the
  // answer.
  const auto before = s.requests().size();
  const std::string port = std::to_string(s.port());
  // The same server by its own address, by the IPv4-mapped IPv6 form, by the IPv6 loopback and by
  // name. Looking at the text of the URL would not cover the last, which has to be resolved first.
  for (std::string url : {s.url("/a.png"), "http://[::ffff:127.0.0.1]:" + port + "/a.png", "http://[::1]:" + port + "/a.png",
                          "http://localhost:" + port + "/a.png"}) {
    auto r = fs_download_file(ev, "m", url, (dir / "x.png").string(), DownloadSettings{}, nullptr, true);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().starts_with("Refused to connect to ")) << r.error();
  }
  // The message names the address as it was to be connected, with its IPv6 prefix.
  EXPECT_EQ(fs_download_file(ev, "m", "http://[::ffff:127.0.0.1]:" + port + "/a.png", (dir / "x.png").string(), {}, nullptr, true),
            fail_text("Refused to connect to ::ffff:127.0.0.1"));
  // A redirect is a new connection, put to the same test: here only the first server is admitted.
  DownloadSettings only_hop;
  only_hop.admit_address = [&](const sockaddr* a) {
    // Both servers share the loopback address, so the port tells them apart. The family is checked
    // first because the cast is valid for IPv4 alone, and the port is stored in network byte
    // order.
    return a->sa_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port) == hop.port();
  };
  auto redirected = fs_download_file(ev, "m", hop.url("/hop.png"), (dir / "x.png").string(), only_hop, nullptr, true);
  EXPECT_EQ(redirected, fail_text("Refused to connect to 127.0.0.1"));
  // The first server did get its request, so it was the redirect that was refused and not the
  // start.
  EXPECT_EQ(hop.requests().size(), 1u);
  EXPECT_EQ(s.requests().size(), before);
  EXPECT_FALSE(fs::exists(dir / "x.png"));
  // Not for a media download, the same address is fetched as before.
  EXPECT_TRUE(fs_download_file(ev, "m", s.url("/a.png"), (dir / "plain.png").string()));
}

TEST(FileDownload, EventsAreThrottledAndMonotone) {
  FaultServer s;
  // 60 pieces of 4096 bytes make 245,760. With 8 ms before each, the transfer takes at least 480
  // ms, long enough for several events.
  constexpr std::size_t kPiece = 4096, kPieces = 60;
  s.handle("/slow", [](const httplib::Request&, httplib::Response& res, int) {
    res.set_content_provider(kPiece * kPieces, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(8ms);
                               // The letter follows from the offset: piece 0 is 'a', piece 25 is
                               // 'z' and piece 26 is 'a' again.
                               std::string piece(kPiece, static_cast<char>('a' + offset / kPiece % 26));
                               return sink.write(piece.data(), piece.size());
                             });
  });
  test::TempDir dir;
  RecordingEmitter ev;
  const auto t0 = Clock::now();
  ASSERT_TRUE(fs_download_file(ev, "slow", s.url("/slow"), (dir / "s").string()));
  const auto elapsed = Clock::now() - t0;
  auto events = ev.events();
  ASSERT_GE(events.size(), 3u);
  // At most one per 51 ms, plus the final one (an unthrottled download would send one per piece).
  // The gaps between events as they arrive are not checked: an event arrives after the throttle
  // let it through, and a thread put aside in between (a loaded machine) shortens a gap by as long
  // as it waits. The exact rule is ThrottleCountsWholeMilliseconds'.
  EXPECT_LE(events.size(), static_cast<std::size_t>(elapsed / 51ms) + 1);
  for (std::size_t i = 1; i < events.size(); ++i) {
    // Equal neighbours are allowed, so a closing event that repeats the last count passes.
    EXPECT_GE(events[i].payload["downloaded"].get<std::uint64_t>(),
              events[i - 1].payload["downloaded"].get<std::uint64_t>());
    EXPECT_EQ(events[i].payload["total"], kPiece * kPieces);
  }
  EXPECT_EQ(events.back().payload["downloaded"], kPiece * kPieces);
}

// Reads one number from the process status. For a line such as "VmRSS:   1234 kB" the key is cut
// off, stol skips the blanks and stops at the unit, giving 1234. The key needs its colon; without
// a matching line the result is -1.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string_view(key).size()));
  }
  return -1;
}

TEST(FileDownload, MemoryStaysFlatOnAGibibyteBody) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a memory measure means nothing under AddressSanitizer";
#endif
  constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
  FaultServer s;
  s.serve("/big", Resource::pattern(kSize));
  test::TempDir dir;
  RecordingEmitter ev;
  const long before = status_kib("VmRSS:");
  // Writing 5 resets the peak resident size (VmHWM) to the present one. Without it, a peak reached
  // by an earlier test in this process would be counted here.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  ASSERT_TRUE(fs_download_file(ev, "big", s.url("/big"), (dir / "big").string()));
  const long peak = status_kib("VmHWM:");
  EXPECT_EQ(fs::file_size(dir / "big"), kSize);
  // 64 MiB, a sixteenth of the body. The server runs in this process too, so the limit covers both
  // ends of the transfer.
  EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
  std::ifstream in(dir / "big", std::ios::binary);
  // Samples the start, an inner point (357,913,941) and a place 7 bytes before the end instead of
  // reading the whole file back.
  for (std::uint64_t off : {std::uint64_t{0}, kSize / 3, kSize - 7}) {
    char c = 0;
    in.seekg(static_cast<std::streamoff>(off));
    in.get(c);
    EXPECT_EQ(c, test::pattern_byte(off)) << off;
  }
  EXPECT_EQ(ev.events().back().payload["downloaded"], kSize);
}

}  // namespace
}  // namespace orbitane::sessions
