#pragma once
// desktop_skill_op {op, args, deadlineMs}: the native operations behind the desktop skills whose
// effect is file, archive, launcher, environment, application or process work. One table names
// every op and its arguments (key, kind, required); a call is checked against its op's row before
// the op runs, and the op answers the record its skill reads. Ops act on opened descriptors
// (openat, O_NOFOLLOW) below the paths they were given, never replace what exists (a " (2)" name
// instead), and stop at their caps and at the deadline.
//
// Safe to call from several threads at once; each call works on its own descriptors.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/zip_extract.hpp"

namespace orbitane::platform {
struct Platform;
}

namespace orbitane::desktop {

// The per-user places the ops read and write. from_environment() takes them from the XDG
// variables and the user-dirs file; tests give their own.
struct SkillOpPlaces {
  std::filesystem::path home;
  std::filesystem::path config_home;  // ~/.config
  std::filesystem::path data_home;    // ~/.local/share
  std::filesystem::path cache_home;   // ~/.cache
  std::filesystem::path desktop, documents, downloads;
  std::filesystem::path temp;
  // Where desktop entries of installed applications live, earlier ones first (data_home's
  // applications folder, then XDG_DATA_DIRS, then the flatpak and snap exports).
  std::vector<std::filesystem::path> application_dirs;
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  // The folders searched for the programs an op starts (dpkg-query, pkexec, 7z...), as PATH.
  std::string search_path;

  static SkillOpPlaces from_environment();
};

// A file system's size and what an unprivileged writer may still use of it, in bytes.
struct DiskSpace {
  std::uint64_t total = 0, available = 0;
};

struct SkillOpEnv {
  platform::Platform* platform = nullptr;
  SkillOpPlaces places;
  // Past this moment an op stops and fails with deadline_text(); max(): none.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::uint32_t deadline_ms = 0;
  const CancelToken* cancel = nullptr;  // the application's shutdown; null: none
  // What one unpacking may write: more entries or bytes refuse the archive (zip bombs).
  zip::ExtractLimits unpack_limits{.max_bytes = 16ull << 30, .max_entries = 200'000};
  // An unpacking stops before the target's file system keeps less than this free, or less than
  // this share of its size; what it wrote is removed.
  std::uint64_t unpack_min_free_bytes = 1ull << 30;
  double unpack_min_free_share = 0.05;
  // The file system holding a path (none: unknown, not checked); null: statvfs. Tests stand in.
  std::function<std::optional<DiskSpace>(const std::filesystem::path&)> disk_space;

  // Fails once the deadline passed or the application is stopping.
  Status check_time() const;
};

enum class OpArgKind { text, path, texts, paths, boolean, count };

struct OpArg {
  std::string_view key;
  OpArgKind kind = OpArgKind::text;
  bool required = false;
};

// The arguments of one call, checked against its op's row: every key is one of the row's, of its
// kind (texts without NUL; paths absolute, a leading "~" being the home folder; counts
// non-negative integers); required ones are present.
class OpArgs {
 public:
  static Result<OpArgs> check(std::string_view op, std::span<const OpArg> row, const Json& args,
                              const SkillOpPlaces& places);

  bool has(std::string_view key) const;
  std::string text(std::string_view key, std::string_view fallback = {}) const;
  std::filesystem::path path(std::string_view key) const;  // empty when absent
  std::vector<std::string> texts(std::string_view key) const;
  std::vector<std::filesystem::path> paths(std::string_view key) const;
  bool flag(std::string_view key, bool fallback) const;
  std::uint64_t count(std::string_view key, std::uint64_t fallback) const;

 private:
  Json values_ = Json::object();  // texts and paths already checked and expanded
};

using SkillOpBody = Result<OrderedJson> (*)(SkillOpEnv&, const OpArgs&);

struct SkillOpSpec {
  std::string_view name;
  std::span<const OpArg> args;
  SkillOpBody run = nullptr;
};

// Every op, in name order.
std::span<const SkillOpSpec> skill_ops();

// Runs `op` with `args` (an object, or null for none). Errors: an unknown op, an argument its
// row refuses, or the op's own failure text.
Result<OrderedJson> desktop_skill_op(SkillOpEnv& env, std::string_view op, const Json& args);

// The text of an op stopped by its deadline.
std::string deadline_text(std::uint32_t ms);

// Sizes as the skills show them: "1.50 GB", "12.00 KB", "512 B". `disk` uses TB and skips KB.
std::string readable_size(std::uint64_t bytes, bool disk = false);

// A modification time as "yyyy-MM-dd HH:mm:ss" in local time.
std::string local_time_text(std::int64_t seconds);

// local_time_text for many times in a row: the zone's offset is looked up once per hour of
// times (offsets change on the hour), the rest is arithmetic. Not thread-safe.
class LocalTimes {
 public:
  std::string text(std::int64_t seconds);

 private:
  std::int64_t hour_ = std::numeric_limits<std::int64_t>::min();
  long offset_ = 0;
};

// The name that takes `name`'s place when it is taken: n = 2 gives "report (2).pdf",
// "photos (2)", ".env (2)", "a.tar (2).gz".
std::string suffixed_name(std::string_view name, unsigned n);

}  // namespace orbitane::desktop
