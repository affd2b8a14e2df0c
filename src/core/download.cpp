/*
 * Downloads into an append-only partial file and picks up where an earlier run ended. open()
 * chooses between a fresh start and a continuation, then sets up the file, its source record and
 * the HTTP client; fetch() loops over requests whose handlers write the pieces and send progress,
 * until some outcome ends the job. held_ ties these together: it counts the bytes in the file,
 * gives the next Range offset and feeds the percentage. Refusals and network trouble come back as
 * an Ending, local file errors as a failed Result.
 */
#include "core/download.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orbitane::download {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string os_error() { return std::strerror(errno); }

// Appends to the whole name instead of replacing the extension: "a.part" gets "a.part.source".
fs::path record_path(const fs::path& partial) {
  fs::path p = partial;
  p += ".source";
  return p;
}

// The bytes are returned exactly as stored, since open() compares them with the source id as a
// whole.
std::optional<std::string> read_record(const fs::path& partial) {
  std::ifstream in(record_path(partial), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The N of "bytes */N" (or "bytes a-b/N"); none when the header is missing or states no length.
std::optional<std::uint64_t> stated_length(const http::Response& r) {
  auto cr = r.header("Content-Range");
  if (!cr) return std::nullopt;
  auto slash = cr->rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view n = cr->substr(slash + 1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec != std::errc() || end != n.data() + n.size()) return std::nullopt;
  return v;
}

// write may take fewer bytes than offered, so the rest is offered again; an interrupted call is
// simply repeated. On false, errno still holds the cause for os_error().
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string err_create_file(std::string_view cause) { return with_cause("创建文件失败: ", cause); }
std::string err_open_file(std::string_view cause) { return with_cause("打开文件失败: ", cause); }
std::string err_create_target_file(std::string_view cause) { return with_cause("创建目标文件失败: ", cause); }
std::string err_open_zip(std::string_view cause) { return with_cause("打开 zip 失败: ", cause); }
std::string err_parse_zip(std::string_view cause) { return with_cause("解析 zip 失败: ", cause); }
std::string err_extract_file(std::string_view cause) { return with_cause("解压文件失败: ", cause); }

std::optional<std::chrono::seconds> file_age(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto age = std::chrono::system_clock::now() - mtime;
  // A clock set back would make the age negative. Answering none means open() does not treat such
  // a file as stale.
  if (age < std::chrono::system_clock::duration::zero()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(age);
}

std::optional<std::uint32_t> percentage(std::uint64_t held, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  double p = static_cast<double>(held) / static_cast<double>(total) * 100.0;
  if (!(p > 0)) return 0u;
  if (p >= 100) return 100u;
  // The cast cuts the fraction: 2999 of 3000 bytes is 99, not 100.
  return static_cast<std::uint32_t>(p);
}

void remove_partial(const fs::path& partial) {
  std::error_code ec;
  fs::remove(partial, ec);
  fs::remove(record_path(partial), ec);
}

Download::Download(fs::path partial, std::string source_id, Settings settings)
    : partial_(std::move(partial)), source_id_(std::move(source_id)), settings_(std::move(settings)) {}

Download::~Download() {
  if (fd_ >= 0) ::close(fd_);
}

Status Download::write_record() {
  std::ofstream out(record_path(partial_), std::ios::binary | std::ios::trunc);
  out << source_id_;
  // Flushing first brings a failed write, such as on a full disk, into the stream's state before
  // it is tested.
  out.flush();
  if (!out) return fail_text(err_create_file(os_error()));
  return {};
}

Result<std::unique_ptr<Download>> Download::open(fs::path partial, std::string source_id, Settings settings) {
  std::unique_ptr<Download> d(new Download(std::move(partial), std::move(source_id), std::move(settings)));
  const Settings& s = d->settings_;
  // Taken from the member, because the parameter `partial` has been moved from.
  const char* path = d->partial_.c_str();

  struct stat st {};
  bool exists = ::stat(path, &st) == 0;
  // Only a missing file means a fresh start; any other stat failure, such as a folder that may not
  // be searched, is reported.
  if (!exists && errno != ENOENT) return fail_text(os_error());

  bool fresh = true;
  if (exists && s.continue_partial) {
    auto age = file_age(d->partial_);
    if (s.stale_after && age && *age > *s.stale_after) {
      if (s.log.stale) s.log.stale();
    } else if (read_record(d->partial_) != d->source_id_) {
      if (s.log.source_changed) s.log.source_changed();
    } else {
      fresh = false;
    }
  }
  if (fresh) {
    // The old record goes before the new file is created, and the new one is written after it. A
    // process killed in between leaves a file without a record, which the next open() starts over.
    if (exists) remove_partial(d->partial_);
    // O_APPEND puts each write at the current end, so neither resuming nor the truncation in
    // reset_file() needs a seek.
    d->fd_ = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (d->fd_ < 0) return fail_text(err_create_file(os_error()));
    if (auto r = d->write_record(); !r) return std::unexpected(r.error());
  } else {
    d->held_ = static_cast<std::uint64_t>(st.st_size);
    d->fd_ = ::open(path, O_RDWR | O_APPEND | O_CLOEXEC);
    if (d->fd_ < 0) return fail_text(err_open_file(os_error()));
    if (s.log.resume) s.log.resume(d->held_);
  }

  auto client = http::Client::create(s.client);
  if (!client) return std::unexpected(client.error());
  d->client_ = std::move(*client);
  return d;
}

Status Download::reset_file() {
  if (::ftruncate(fd_, 0) != 0) return fail_text(os_error());
  held_ = 0;
  // Lets the percentages climb from the start again; otherwise the restarted download would stay
  // silent until it passed the old mark.
  highest_sent_ = 0;
  return {};
}

std::chrono::milliseconds Download::retry_wait(unsigned k) const {
  // fetch() raises its count before asking, so k starts at 1 and the first wait is twice the base.
  // With base 100 ms and cap 4 the waits are 200, 400, 800, 1600 and 1600 ms; the cap also keeps
  // the shift small.
  return settings_.retry_base * (1LL << std::min(k, settings_.retry_cap));
}

// True means cancelled. Without a token the sleep cannot be cut short.
bool Download::wait(std::chrono::milliseconds d) {
  if (settings_.cancel) return settings_.cancel->wait_for(d);
  std::this_thread::sleep_for(d);
  return false;
}

Finish Download::cancel_job() {
  if (settings_.log.cancelled) settings_.log.cancelled();
  ::close(fd_);
  // Keeps the destructor from closing the number again, which may belong to another file by then.
  // held_ is left as it was, so Finish still tells how much had arrived.
  fd_ = -1;
  remove_partial(partial_);
  return Finish{Ending::cancelled, {}, held_};
}

Result<Finish> Download::fetch(const std::string& url, ProgressChannel& progress) {
  const Settings& s = settings_;
  const CancelToken* cancel = s.cancel;
  unsigned attempt = 0;
  for (;;) {
    if (cancel && cancel->cancelled()) return cancel_job();

    http::Request req;
    req.url = url;
    const bool ranged = held_ > 0;
    // The range is open-ended and offsets count from 0, so with 300 bytes held the first byte
    // wanted is number 300.
    if (ranged) req.headers.emplace_back("Range", fmt::format("bytes={}-", held_));

    std::uint64_t total = 0;
    // The handlers can only answer false to end a transfer, so they leave the reason in these
    // variables for the checks after perform().
    std::string file_error;
    bool stopped = false;
    bool cancelled = false;
    auto last_data = Clock::now();

    http::Handlers h;
    h.on_head = [&](const http::Response& r) {
      last_data = Clock::now();
      if (r.status < 200 || r.status >= 300) return false;  // the body of a refusal is not read
      // A 200 carries the file from its first byte. The old bytes must go before the first piece
      // is appended, and before held_ enters the total below.
      if (r.status == 200 && held_ > 0) {
        if (s.log.range_ignored) s.log.range_ignored();
        if (auto st = reset_file(); !st) {
          file_error = st.error();
          return false;
        }
      }
      // The length of a partial response covers only the rest: 300 held and 700 to come make 1000.
      // Without a length the total is 0 and no percentage is sent.
      total = r.content_length ? *r.content_length + held_ : 0;
      return true;
    };
    h.on_body = [&](std::string_view piece) {
      if (cancel && cancel->cancelled()) {
        cancelled = true;
        return false;
      }
      if (!write_all(fd_, piece)) {
        file_error = os_error();
        return false;
      }
      held_ += piece.size();
      last_data = Clock::now();
      // Sends only when the whole percentage rises, not for each piece. highest_sent_ outlives the
      // call, so a fetch() from the next mirror does not repeat lower values.
      if (auto p = percentage(held_, total); p && *p > highest_sent_) {
        if (!progress.send(progress::downloading(*p))) {
          stopped = true;
          return false;
        }
        highest_sent_ = *p;
      }
      // Data has arrived, so the limit counts only failures with no data between them.
      attempt = 0;
      return true;
    };

    http::Outcome o = client_->perform(req, h, cancel);
    // The flags are read before the response, since a transfer ended by a handler would otherwise
    // look like a broken one and be retried.
    if (!file_error.empty()) return fail_text(file_error);
    if (cancelled || o.end == http::Outcome::End::cancelled) return cancel_job();
    if (stopped) return Finish{Ending::stopped, {}, held_};

    if (!o.head) {
      // `attempt` counts retries already made: with a limit of 5, the sixth failure in a row ends
      // the job.
      if (o.permanent || attempt >= s.attempt_limit) return Finish{Ending::no_response, o.error, held_};
      ++attempt;
      auto w = retry_wait(attempt);
      if (s.log.connect_failed) s.log.connect_failed(o.error, attempt, s.attempt_limit, w);
      if (wait(w)) return cancel_job();
      continue;
    }

    const int status = o.response.status;
    if (status == 416 && ranged) {
      // The server says nothing is left to send. Believe it only when the file is what it states.
      auto stated = stated_length(o.response);
      bool whole = !stated || *stated == held_;
      if (whole && s.verify_complete && !s.verify_complete(partial_)) whole = false;
      if (!whole) {
        if (s.log.not_complete) s.log.not_complete();
        if (auto st = reset_file(); !st) return std::unexpected(st.error());
        // This cannot loop: held_ is now 0, so the next request has no Range, and a 416 to that
        // ends as bad_status.
        continue;
      }
    } else if (status < 200 || status >= 300) {
      return Finish{Ending::bad_status, http::status_text(status), held_};
    } else if (o.end != http::Outcome::End::complete) {
      if (cancel && cancel->cancelled()) return cancel_job();
      // Counted from the last piece, or from the response head or the start of the request when no
      // piece came.
      auto idle = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_data).count();
      if (s.log.transfer_broken) s.log.transfer_broken(static_cast<std::uint64_t>(idle), o.error);
      if (attempt >= s.attempt_limit) return Finish{Ending::broken, o.error, held_};
      ++attempt;
      auto w = retry_wait(attempt);
      if (s.log.retrying) s.log.retrying(held_, attempt, s.attempt_limit, w);
      if (wait(w)) return cancel_job();
      continue;
    }

    // Complete.
    if (s.flush_on_complete && ::fsync(fd_) != 0) return fail_text(os_error());
    // Also applies to a file accepted through 416, which reaches this point without a new body.
    if (held_ < s.min_size) {
      ::close(fd_);
      fd_ = -1;
      remove_partial(partial_);
      return Finish{Ending::too_small, {}, held_};
    }
    return Finish{Ending::complete, {}, held_};
  }
}

Result<Finish> run(const fs::path& partial, const std::string& url, ProgressChannel& progress, Settings settings) {
  auto d = Download::open(partial, url, std::move(settings));
  if (!d) return std::unexpected(d.error());
  // The job ends with this call, so its destructor closes the file before the caller sees the
  // result.
  return (*d)->fetch(url, progress);
}

}  // namespace orbitane::download
