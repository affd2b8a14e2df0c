/*
 * Opens store databases with repeated attempts and offers small path helpers. The first attempt
 * runs on the calling thread; later ones wait on the runtime's timer and then run on its blocking
 * pool, sharing one job object.
 */
#include "sessions/store_db.hpp"

#include <memory>
#include <utility>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace orbitane::sessions {
namespace fs = std::filesystem;

// With foreign keys off, cascades do not fire on these connections.
sqlite::Options store_connection(const StoreSettings& settings, sqlite::Access access) {
  return {.access = access, .busy_timeout = settings.busy_timeout, .wal = false, .foreign_keys = false};
}

namespace {

// Kept alive by the pending callbacks; the runtime is only referenced and must outlive them.
struct OpenJob {
  Runtime& rt;
  fs::path file;
  StoreSettings settings;
  OpenLog log;
  std::function<void(Result<sqlite::Database>)> done;
};

// Calls done once, with the database or the last error. With three attempts, failures at n = 1 and
// 2 schedule another and a failure at 3 is final.
void attempt(std::shared_ptr<OpenJob> job, int n) {
  const int total = job->settings.open_attempts;
  auto db = sqlite::Database::open(job->file, store_connection(job->settings, sqlite::Access::read_write_create));
  if (db) {
    if (n > 1) log::outf("{} Successfully opened {} on attempt {}/{}", job->log.tag, job->log.what, n, total);
    job->done(std::move(db));
    return;
  }
  log::outf("{} Failed to open {} (attempt {}/{}): {}", job->log.tag, job->log.what, n, total, db.error());
  if (n >= total) {
    job->done(std::move(db));
    return;
  }
  Runtime& rt = job->rt;
  rt.after(job->settings.retry_delay, [job, n] {
    job->rt.spawn_blocking([job, n] { attempt(job, n + 1); });
  });
}

}  // namespace

void open_with_retries(Runtime& rt, fs::path file, const StoreSettings& settings, OpenLog log,
                       std::function<void(Result<sqlite::Database>)> done) {
  auto job = std::make_shared<OpenJob>(OpenJob{rt, std::move(file), settings, log, std::move(done)});
  // Zero or a negative setting still gives one attempt.
  if (job->settings.open_attempts < 1) job->settings.open_attempts = 1;
  attempt(std::move(job), 1);
}

// Tests only that something exists at the path, not its kind.
Status ensure_dir(const fs::path& dir) {
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (!ec) return {};
  fs::create_directories(dir, ec);
  if (ec) return fail_text(ec.message());
  return {};
}

std::optional<std::string> path_text(const fs::path& p) {
  std::string s = p.string();
  if (!utf8::is_valid(s)) return std::nullopt;
  return s;
}

}  // namespace orbitane::sessions
