/*
 * Runs whole downloads against a local server that can drop, stall, refuse ranges or answer with
 * chosen statuses, and checks how each one ends. A test sets up the server's replies, may leave a
 * partial file and its ".source" record on disk, calls run, and then compares the result, the
 * file, the requests the server saw and the percentages sent to the channel. Log hooks in Settings
 * count retries and capture waits. The last tests cover the percentage and file age helpers and
 * the memory use of a large transfer.
 */
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/download.hpp"
#include "support/fault_server.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::download {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultServer;
using test::RecordingChannel;
using test::Reply;
using test::Resource;
using test::Script;

// One percent is 2,000 bytes, and half the file is 100,000.
constexpr std::uint64_t kSize = 200'000;

// Limits short enough for tests: a stall is noticed after 300 ms, and with a base of 1 ms the
// retry waits are only 2, 4 and 8 ms. Tests that need other limits change the returned copy.
Settings fast() {
  Settings s;
  s.client.connect_timeout = 2s;
  s.client.read_timeout = 300ms;
  s.stale_after = 24h;
  s.attempt_limit = 3;
  s.retry_base = 1ms;
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// A partial file left by an earlier call: `data`, recorded for `source` (none: no record), last
// changed `age` ago.
void leave_partial(const fs::path& p, const std::string& data, std::optional<std::string> source,
                   std::chrono::seconds age = 0s) {
  write_file(p, data);
  if (source) write_file(fs::path(p.string() + ".source"), *source);
  // Has to follow the write of the data, which would set the time to now again. A negative age
  // gives a time in the future.
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

// Turns channel messages into numbers. The prefix "downloading:" is 12 characters long, so the
// number starts at index 12.
std::vector<int> percentages(const std::vector<std::string>& messages) {
  std::vector<int> out;
  for (auto& m : messages) {
    EXPECT_TRUE(m.starts_with("downloading:")) << m;
    out.push_back(std::stoi(m.substr(12)));
  }
  return out;
}

// Demands a strict rise within 1 to 100, so a repeated percentage fails as much as a falling one,
// and 0 must not be sent.
void expect_rising(const std::vector<int>& p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_GE(p[i], 1);
    EXPECT_LE(p[i], 100);
    if (i) {
      EXPECT_GT(p[i], p[i - 1]);
    }
  }
}

// One starting state on disk together with the server's first reply and the requests expected from
// it. The rows below fill the fields by position, so a new field or another order changes the
// meaning of every row.
struct PartialCase {
  const char* name;
  std::optional<std::uint64_t> held;    // a partial file of this many right bytes
  std::optional<std::string> record;    // its source record; "=" stands for the URL itself
  std::chrono::seconds age;
  Reply first;                          // the reply to the first request; later ones are plain
  bool reject_on_verify;                // the archive check fails the partial file
  bool expect_range;                    // the first request asks for the rest
  int expect_hits;
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class PartialFiles : public ::testing::TestWithParam<PartialCase> {};

// Whatever was on disk, the job must end with the complete file. The cases differ in whether the
// first request asks for a range and whether a second request is needed.
TEST_P(PartialFiles, EndWithTheWholeFile) {
  const PartialCase& c = GetParam();
  FaultServer server;
  Resource res = Resource::pattern(kSize);
  // Only hit 0 gets the special reply, so a restart meets a normal server and can finish.
  server.serve("/f", res, [&](int hit, const httplib::Request&) { return hit == 0 ? c.first : Reply{}; });
  test::TempDir dir;
  fs::path partial = dir / "file.bin";
  std::string url = server.url("/f");
  // The URL is known only once the server runs, so the table writes "=" and it is replaced here.
  if (c.held) leave_partial(partial, res.slice(0, *c.held), c.record == "=" ? url : c.record, c.age);

  Settings s = fast();
  bool verified = false;
  if (c.reject_on_verify) {
    // The hook rejects the partial file and records that it was asked. Without it the flag stays
    // false, so the later comparison with reject_on_verify holds for both kinds of row.
    s.verify_complete = [&](const fs::path&) {
      verified = true;
      return false;
    };
  }
  RecordingChannel ch;
  auto r = run(partial, url, ch, s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ending, Ending::complete);
  EXPECT_EQ(r->bytes, kSize);
  EXPECT_TRUE(read_file(partial) == res.whole());
  EXPECT_EQ(server.hits("/f"), c.expect_hits);
  EXPECT_EQ(verified, c.reject_on_verify);

  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("Range"), c.expect_range ? fmt::format("bytes={}-", *c.held) : "");
  if (seen.size() > 1) {
    EXPECT_EQ(seen.back().header("Range"), "");  // a restart asks for everything
  }

  auto p = percentages(ch.messages());
  const std::uint64_t held = c.held.value_or(0);
  // After a restart the percentages may begin again from the bottom, so the rise is checked only
  // when one request did all the work.
  if (seen.size() == 1) {
    expect_rising(p);
    // With half the file held, 100,000 * 100 / 200,000 gives 50, so the first percentage must be
    // at least 50.
    if (c.expect_range && c.first.honour_range && held < kSize) {
      ASSERT_FALSE(p.empty());
      EXPECT_GE(p.front(), static_cast<int>(held * 100 / kSize));  // the bytes on disk count
    }
  }
  // A file that was already complete and took a single request has nothing left to transfer, so no
  // percentage is demanded for it.
  if (held < kSize || seen.size() > 1) {
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back(), 100);
  }
}

const std::uint64_t kHalf = kSize / 2;
// The age rows stay 60 seconds off the 24 hour limit, so the time the test itself takes cannot tip
// them over. A partial file that is too old, has no record or names another source is not resumed:
// its first request has no Range. A 416 is settled in one request if the file is complete; for
// half a file, or one the check rejects, a second request fetches everything.
INSTANTIATE_TEST_SUITE_P(
    Download, PartialFiles,
    ::testing::Values(
        PartialCase{"fresh", std::nullopt, std::nullopt, 0s, {}, false, false, 1},
        PartialCase{"young_partial_resumed", kHalf, "=", 10h, {}, false, true, 1},
        PartialCase{"just_under_the_age_limit", kHalf, "=", 24h - 60s, {}, false, true, 1},
        PartialCase{"just_over_the_age_limit", kHalf, "=", 24h + 60s, {}, false, false, 1},
        PartialCase{"changed_in_the_future", kHalf, "=", -1h, {}, false, true, 1},
        PartialCase{"from_another_source", kHalf, "http://elsewhere/f", 0s, {}, false, false, 1},
        PartialCase{"without_a_source_record", kHalf, std::nullopt, 0s, {}, false, false, 1},
        PartialCase{"server_ignores_the_range", kHalf, "=", 0s, {.honour_range = false}, false, true, 1},
        PartialCase{"416_for_a_complete_file", kSize, "=", 0s, {}, false, true, 1},
        PartialCase{"416_for_a_truncated_file", kHalf, "=", 0s, {.status = 416}, false, true, 2},
        PartialCase{"416_without_size_failing_the_check", kHalf, "=", 0s,
                    {.status = 416, .content_range_on_416 = false}, true, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The partial file holds 1,500,000 of 2,000,000 bytes, or 75 %. As the server sends the whole body
// anyway, counting must restart at zero, or the percentages would overstate the progress.
TEST(Download, ServerIgnoringTheRangeCountsPercentagesFromTheBottom) {
  FaultServer server;
  Resource res = Resource::pattern(2'000'000);
  server.serve("/f", res, [](int, const httplib::Request&) { return Reply{.honour_range = false}; });
  test::TempDir dir;
  std::string url = server.url("/f");
  leave_partial(dir / "f", res.slice(0, 1'500'000), url);
  RecordingChannel ch;
  Settings s = fast();
  int ignored = 0;
  s.log.range_ignored = [&] { ++ignored; };
  auto r = run(dir / "f", url, ch, s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ignored, 1);
  auto p = percentages(ch.messages());
  ASSERT_FALSE(p.empty());
  EXPECT_LT(p.front(), 75);  // not the 75 % the partial file held
  expect_rising(p);
  EXPECT_TRUE(read_file(dir / "f") == res.whole());
}

// An error status is an ending of its own, not an error result: there is one request, no retry,
// and the three bytes on disk stay for a later call.
TEST(Download, BadStatusEndsAtOnceAndKeepsThePartialFile) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    FaultServer server;
    server.serve("/f", Resource::pattern(kSize), [status](int, const httplib::Request&) {
      return Reply{.status = status};
    });
    test::TempDir dir;
    std::string url = server.url("/f");
    leave_partial(dir / "f", "abc", url);
    RecordingChannel ch;
    auto r = run(dir / "f", url, ch, fast());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ending, Ending::bad_status);
    EXPECT_EQ(r->cause, status == 404 ? "404 Not Found" : "500 Internal Server Error");
    EXPECT_EQ(server.hits("/f"), 1);
    EXPECT_EQ(read_file(dir / "f"), "abc");
  }
}

// Hits 0 to 7 each deliver 10,000 bytes and then drop, so the ninth request starts at 8 * 10,000 =
// 80,000. That is eight retries under a limit of three, which works only because new data resets
// the count.
TEST(Download, DropsThatBringDataAreRetriedPastTheAttemptLimit) {
  FaultServer server;
  Resource res = Resource::pattern(kSize);
  server.serve("/f", res, [](int hit, const httplib::Request&) {
    return hit < 8 ? Reply{.drop_after = 10'000} : Reply{};
  });
  test::TempDir dir;
  RecordingChannel ch;
  Settings s = fast();
  std::vector<std::uint64_t> retried_from;
  s.log.retrying = [&](std::uint64_t held, unsigned k, unsigned, std::chrono::milliseconds) {
    EXPECT_EQ(k, 1u);  // every drop brought data, so the count starts again
    retried_from.push_back(held);
  };
  auto r = run(dir / "f", server.url("/f"), ch, s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ending, Ending::complete);
  EXPECT_EQ(server.hits("/f"), 9);
  EXPECT_EQ(retried_from.size(), 8u);
  EXPECT_EQ(retried_from.back(), 80'000u);
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=80000-");
  EXPECT_TRUE(read_file(dir / "f") == res.whole());
  expect_rising(percentages(ch.messages()));
}

// The wait before retry k is the base times 2 to the power k, and it stops growing at 16 times the
// base: a limit of 5 gives 2, 4, 8, 16, 16 ms. Ending::broken is for a response that began and
// broke off, Ending::no_response for a refused connection.
TEST(Download, FailuresWithoutDataExhaustTheAttemptsWithGrowingWaits) {
  FaultServer server;
  server.serve("/f", Resource::pattern(kSize), [](int, const httplib::Request&) { return Reply{.drop_after = 0}; });
  std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/f";
  struct Case {
    std::string url;
    unsigned limit;
    Ending ending;
    std::vector<long> waits;
  } cases[] = {
      {server.url("/f"), 3, Ending::broken, {2, 4, 8}},
      {refused, 3, Ending::no_response, {2, 4, 8}},
      {refused, 5, Ending::no_response, {2, 4, 8, 16, 16}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url + " limit " + std::to_string(c.limit));
    test::TempDir dir;
    Settings s = fast();
    s.attempt_limit = c.limit;
    std::vector<long> waits;
    // A failed connection and a broken transfer report through different hooks, so both write to
    // the same list of waits.
    auto note = [&](std::chrono::milliseconds w) { waits.push_back(static_cast<long>(w.count())); };
    s.log.connect_failed = [&](std::string_view cause, unsigned, unsigned, std::chrono::milliseconds w) {
      EXPECT_FALSE(cause.empty());
      note(w);
    };
    s.log.retrying = [&](std::uint64_t, unsigned, unsigned, std::chrono::milliseconds w) { note(w); };
    RecordingChannel ch;
    auto r = run(dir / "f", c.url, ch, s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ending, c.ending);
    EXPECT_FALSE(r->cause.empty());
    EXPECT_EQ(waits, c.waits);
    // Giving up leaves the partial file in place, unlike a cancel.
    EXPECT_TRUE(fs::exists(dir / "f"));
  }
  // The limit counts retries, not requests: the first request and three retries make four. The
  // refused cases never reach this server.
  EXPECT_EQ(server.hits("/f"), 4);
}

// The server goes quiet after 5,000 bytes without closing, so only the 300 ms read timeout can end
// the transfer. The retry then resumes at byte 5,000.
TEST(Download, StallIsCaughtByTheReadTimeoutAndResumed) {
  FaultServer server;
  Resource res = Resource::pattern(kSize);
  server.serve("/f", res, [](int hit, const httplib::Request&) {
    return hit == 0 ? Reply{.stall_after = 5000} : Reply{};
  });
  test::TempDir dir;
  Settings s = fast();
  int broken = 0;
  s.log.transfer_broken = [&](std::uint64_t, std::string_view cause) {
    ++broken;
    EXPECT_NE(cause.find("timed out"), std::string_view::npos) << cause;
  };
  RecordingChannel ch;
  auto r = run(dir / "f", server.url("/f"), ch, s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ending, Ending::complete);
  EXPECT_EQ(broken, 1);
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=5000-");
  EXPECT_TRUE(read_file(dir / "f") == res.whole());
}

TEST(Download, CancelDuringARetryWaitSendsNoFurtherRequest) {
  FaultServer server;
  server.serve("/f", Resource::pattern(kSize), [](int, const httplib::Request&) { return Reply{.drop_after = 0}; });
  test::TempDir dir;
  CancelToken token;
  // Fulfilled by the retry hook. A promise can be set only once, so a second retry would throw
  // here.
  std::promise<void> waiting;
  Settings s = fast();
  // The first wait is twice the base, so 30 s makes it 60 s. Ending in under 20 s shows that the
  // cancel cut the wait short.
  s.retry_base = 30s;  // a wait of a minute, unless cancelled
  s.cancel = &token;
  s.log.retrying = [&](std::uint64_t, unsigned, unsigned, std::chrono::milliseconds) { waiting.set_value(); };
  int cancelled_lines = 0;
  s.log.cancelled = [&] { ++cancelled_lines; };
  RecordingChannel ch;
  auto t0 = std::chrono::steady_clock::now();
  auto job = std::async(std::launch::async, [&] { return run(dir / "f", server.url("/f"), ch, s); });
  // The token is raised only after the hook has reported a retry, so the cancel cannot come before
  // the first request.
  waiting.get_future().wait();
  token.cancel();
  auto r = job.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ending, Ending::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(server.hits("/f"), 1);
  EXPECT_EQ(cancelled_lines, 1);
  // A cancel removes the partial file and its source record, so a later call has nothing to
  // resume.
  EXPECT_FALSE(fs::exists(dir / "f"));
  EXPECT_FALSE(fs::exists(dir / "f.source"));

  // A token already raised ends the job before any request.
  auto again = run(dir / "f", server.url("/f"), ch, s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ending, Ending::cancelled);
  EXPECT_EQ(server.hits("/f"), 1);
}

// A receiver that goes away stops the job but keeps the file, and the next call carries on from
// it. At 40,000 bytes per percent, the two messages allowed leave most of the body still to come.
TEST(Download, ClosedChannelStopsAndALaterCallContinues) {
  FaultServer server;
  Resource res = Resource::pattern(4'000'000);
  server.serve("/f", res);
  test::TempDir dir;
  std::string url = server.url("/f");
  RecordingChannel gone;
  gone.close_after(2);
  auto r = run(dir / "f", url, gone, fast());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ending, Ending::stopped);
  EXPECT_EQ(gone.messages().size(), 2u);
  // Read from the disk rather than worked out from the last percentage, since bytes may have been
  // written after that message. The resumed request must start at exactly this offset.
  std::uint64_t held = fs::file_size(dir / "f");
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, res.size);

  RecordingChannel ch;
  auto again = run(dir / "f", url, ch, fast());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->ending, Ending::complete);
  EXPECT_EQ(server.requests().back().header("Range"), fmt::format("bytes={}-", held));
  EXPECT_TRUE(read_file(dir / "f") == res.whole());
}

// Without a length there is no total to divide by, so the channel stays silent. This must hold for
// a resumed file too, whose held bytes are known but whose total is not.
TEST(Download, WithoutADeclaredLengthNoPercentageIsSent) {
  FaultServer server;
  Resource res = Resource::pattern(kSize);
  server.serve("/f", res, [](int, const httplib::Request&) { return Reply{.declare_length = false}; });
  std::string url = server.url("/f");
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed);
    test::TempDir dir;
    if (resumed) leave_partial(dir / "f", res.slice(0, kHalf), url);
    RecordingChannel ch;
    auto r = run(dir / "f", url, ch, fast());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ending, Ending::complete);
    EXPECT_THAT(ch.messages(), ::testing::IsEmpty());
    EXPECT_TRUE(read_file(dir / "f") == res.whole());
  }
}

// The transfer itself succeeds, but 1,000 bytes are under the minimum of 2,000. The result still
// reports the size received, although the file is gone.
TEST(Download, FileBelowTheMinimumSizeIsDeleted) {
  FaultServer server;
  server.serve("/f", Resource::pattern(1000));
  test::TempDir dir;
  Settings s = fast();
  s.min_size = 2000;
  RecordingChannel ch;
  auto r = run(dir / "f", server.url("/f"), ch, s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ending, Ending::too_small);
  EXPECT_EQ(r->bytes, 1000u);
  EXPECT_FALSE(fs::exists(dir / "f"));
}

TEST(Download, PartialFileThatCannotBeCreated) {
  test::TempDir dir;
  RecordingChannel ch;
  // The parent directory does not exist, so the result is an error and not an Ending. The text is
  // a fixed prefix followed by the system's message for the failure.
  auto r = run(dir / "missing" / "f", "http://127.0.0.1:1/f", ch, fast());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "创建文件失败: No such file or directory");
}

TEST(Download, PercentagesAndFileAge) {
  struct Case {
    std::uint64_t held, total;
    std::optional<std::uint32_t> p;
  } cases[] = {{0, 0, std::nullopt},   {5, 0, std::nullopt}, {1, 1000, 0},
               {999, 1000, 99},        {1000, 1000, 100},    {150ull << 20, 300ull << 20, 50},
               {2000, 1000, 100}};
  for (auto& c : cases) EXPECT_EQ(percentage(c.held, c.total), c.p) << c.held << "/" << c.total;

  test::TempDir dir;
  EXPECT_EQ(file_age(dir / "missing"), std::nullopt);
  write_file(dir / "f", "x");
  // A change time in the future gives no age rather than a negative one.
  fs::last_write_time(dir / "f", fs::file_time_type::clock::now() + 1h);
  EXPECT_EQ(file_age(dir / "f"), std::nullopt);
  fs::last_write_time(dir / "f", fs::file_time_type::clock::now() - 2h);
  auto age = file_age(dir / "f");
  ASSERT_TRUE(age);
  EXPECT_NEAR(static_cast<double>(age->count()), 7200.0, 5.0);
}

// The peak for the whole process, which Linux reports in KiB. It never falls, so the difference
// between two readings is the growth of the peak.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A body of 1 GiB may raise the peak by less than 32 MiB, which fails if the body is gathered in
// memory instead of being written as it arrives.
TEST(Download, MemoryStaysFlatForAOneGibibyteBody) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
  constexpr std::uint64_t kGiB = 1ull << 30;
  FaultServer server;
  server.serve("/big", Resource::pattern(kGiB));
  test::TempDir dir;
  RecordingChannel ch;
  long before = peak_rss_kib();
  auto r = run(dir / "big", server.url("/big"), ch, fast());
  long grown_kib = peak_rss_kib() - before;
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ending, Ending::complete);
  EXPECT_EQ(fs::file_size(dir / "big"), kGiB);
  EXPECT_LT(grown_kib, 32 * 1024) << "peak memory grew by " << grown_kib << " KiB";
  auto p = percentages(ch.messages());
  // One message per percent: however many pieces arrive, a percentage is sent only when it
  // changes.
  EXPECT_EQ(p.size(), 100u);
  int fd = ::open((dir / "big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Samples the first byte, one past the middle and the last, so that the check need not load the
  // file.
  for (std::uint64_t off : {std::uint64_t{0}, kGiB / 2 + 12345, kGiB - 1}) {
    char b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, static_cast<off_t>(off)), 1);
    EXPECT_EQ(b, test::pattern_byte(off)) << off;
  }
  ::close(fd);
}

}  // namespace
}  // namespace orbitane::download
