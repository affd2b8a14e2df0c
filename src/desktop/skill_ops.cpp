/*
 * Turns a request, an op name plus JSON arguments, into a call of one function from a sorted
 * table. desktop_skill_op finds the row by binary search, has OpArgs::check turn the JSON into
 * normalised values, tests the deadline and then runs the op's body. The bodies read their
 * arguments back through the typed getters of OpArgs, which count on the shapes check() stored.
 * SkillOpPlaces supplies the home folder that "~" expands to. The size, time and name helpers at
 * the end share no state with the dispatch; LocalTimes caches a zone offset between calls.
 */
#include "desktop/skill_ops.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>

#include "core/paths.hpp"
#include "desktop/skill_op_bodies.hpp"
#include "core/utf8_locale.hpp"

namespace orbitane::desktop {
namespace fs = std::filesystem;
namespace {

using K = OpArgKind;

// Keys without a third field are optional. The row sets kinds, not ranges: list_tree itself clamps
// maxDepth to 1..64 and cuts cap to 100,000. kOps holds spans over these arrays, so they must keep
// static storage.
constexpr OpArg kListTree[] = {{"path", K::path, true}, {"maxDepth", K::count}, {"cap", K::count}, {"hidden", K::boolean}};
// Shared by copy_paths and move_paths, so a key added here is accepted by both.
constexpr OpArg kTransfer[] = {{"sources", K::paths, true}, {"destination", K::path, true}, {"intoFolder", K::boolean}};
constexpr OpArg kDiskUsage[] = {{"drive", K::text}};
constexpr OpArg kKill[] = {{"names", K::texts, true}};
constexpr OpArg kCompress[] = {{"sourcePath", K::path, true}, {"outputPath", K::path}, {"overwrite", K::boolean}};
constexpr OpArg kDecompress[] = {{"archivePath", K::path, true}, {"outputDir", K::path}};
constexpr OpArg kListArchive[] = {{"archivePath", K::path, true}};
constexpr OpArg kLauncher[] = {{"targetPath", K::path, true}, {"shortcutName", K::text, true}, {"location", K::text}};
constexpr OpArg kDeepClean[] = {
    {"ids", K::texts, true}, {"cleanAppData", K::boolean}, {"cleanStartup", K::boolean}, {"dryRun", K::boolean}};
constexpr OpArg kAppLookup[] = {{"name", K::text, true}};
constexpr OpArg kDefaultApp[] = {{"mimeType", K::text, true}};
constexpr OpArg kAppRemove[] = {{"kind", K::text, true}, {"package", K::text, true}, {"dryRun", K::boolean}};

// In byte order of their names.
constexpr SkillOpSpec kOps[] = {
    {"app_catalogue", {}, &ops::app_catalogue},
    {"app_lookup", kAppLookup, &ops::app_lookup},
    {"app_remove", kAppRemove, &ops::app_remove},
    {"compress", kCompress, &ops::compress},
    {"copy_paths", kTransfer, &ops::copy_paths},
    {"create_launcher", kLauncher, &ops::create_launcher},
    {"decompress", kDecompress, &ops::decompress},
    {"deep_clean", kDeepClean, &ops::deep_clean},
    {"default_app", kDefaultApp, &ops::default_app},
    {"disk_usage", kDiskUsage, &ops::disk_usage},
    {"env_info", {}, &ops::env_info},
    {"kill_by_name", kKill, &ops::kill_by_name},
    {"list_archive", kListArchive, &ops::list_archive},
    {"list_tree", kListTree, &ops::list_tree},
    {"move_paths", kTransfer, &ops::move_paths},
};

// desktop_skill_op searches kOps with lower_bound, which can miss an op that is out of order. The
// strict comparison also refuses a name listed twice.
constexpr bool sorted_names() {
  for (std::size_t i = 1; i < std::size(kOps); ++i) {
    if (!(kOps[i - 1].name < kOps[i].name)) return false;
  }
  return true;
}
static_assert(sorted_names(), "ops are kept in byte order of their names, each name once");

// A variable set to the empty string counts as unset and gives the fallback.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

// A path argument: a leading "~" is the home folder; anything else must be absolute.
Result<std::string> path_value(std::string_view op, std::string_view key, const std::string& text,
                               const SkillOpPlaces& places) {
  std::string p = text;
  // check() still refuses an empty path when the argument is required.
  if (p.empty()) return p;  // as if absent
  // "~" has nothing after it, so min(1, 2) takes an empty rest, while "~/docs" drops two
  // characters and appends "docs".
  if (p == "~" || p.starts_with("~/")) p = (places.home / p.substr(std::min<std::size_t>(p.size(), 2))).string();
  // Joining the home folder with an empty rest leaves a trailing slash, so "~" and "~/" would give
  // "/home/u/"; this brings both back to "/home/u".
  if (p == (places.home / "").string()) p = places.home.string();
  // "~bob/x" matches neither form above and is refused here like a relative path. The message
  // quotes the text as it was given, before expansion.
  if (p.front() != '/') return fail("{}: {} must be an absolute path, not \"{}\"", op, key, text);
  return p;
}

}  // namespace

SkillOpPlaces SkillOpPlaces::from_environment() {
  SkillOpPlaces p;
  p.home = paths::user_home();
  p.config_home = paths::config_home();
  p.data_home = env_or("XDG_DATA_HOME", (p.home / ".local/share").string());
  p.cache_home = env_or("XDG_CACHE_HOME", (p.home / ".cache").string());
  p.desktop = paths::xdg_user_dir("XDG_DESKTOP_DIR", p.home).value_or(p.home / "Desktop");
  p.documents = paths::xdg_user_dir("XDG_DOCUMENTS_DIR", p.home).value_or(p.home / "Documents");
  p.downloads = paths::xdg_user_dir("XDG_DOWNLOAD_DIR", p.home).value_or(p.home / "Downloads");
  // With an error code the lookup reports a missing temporary folder here instead of throwing.
  std::error_code ec;
  p.temp = fs::temp_directory_path(ec);
  if (ec) p.temp = "/tmp";
  p.application_dirs.push_back(p.data_home / "applications");
  std::string dirs = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  // The bound includes dirs.size() because a trailing colon leaves start there, where substr still
  // gives an empty piece. "/a::b" adds only "/a/applications": the empty piece and the relative
  // "b" are skipped.
  for (std::size_t start = 0; start <= dirs.size();) {
    auto colon = dirs.find(':', start);
    std::string d = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!d.empty() && d.front() == '/') p.application_dirs.push_back(fs::path(d) / "applications");
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // XDG_DATA_DIRS may already name these folders. An extra that is present keeps its earlier
  // place, since the order of the list is its precedence.
  for (fs::path extra : {p.data_home / "flatpak/exports/share/applications",
                         fs::path("/var/lib/flatpak/exports/share/applications"),
                         fs::path("/var/lib/snapd/desktop/applications")}) {
    if (std::ranges::find(p.application_dirs, extra) == p.application_dirs.end()) p.application_dirs.push_back(extra);
  }
  p.search_path = env_or("PATH", "/usr/local/bin:/usr/bin:/bin");
  return p;
}

std::string deadline_text(std::uint32_t ms) { return fmt::format("the operation did not finish within {} ms", ms); }

// Ops stop only where they call this, so long loops must poll it. Shutdown is tested first and is
// the reason given when both apply.
Status SkillOpEnv::check_time() const {
  if (cancel && cancel->cancelled()) return fail_text("the application is stopping");
  if (std::chrono::steady_clock::now() > deadline) return fail_text(deadline_text(deadline_ms));
  return {};
}

Result<OpArgs> OpArgs::check(std::string_view op, std::span<const OpArg> row, const Json& args,
                             const SkillOpPlaces& places) {
  // Null passes as a call without arguments and still goes through the check for required ones
  // below.
  if (!args.is_null() && !args.is_object()) return fail("{}: args must be an object, not {}", op, describe_json(args));
  OpArgs out;
  if (args.is_object()) {
    for (const auto& [key, v] : args.items()) {
      auto rule = std::ranges::find_if(row, [&](const OpArg& a) { return a.key == key; });
      if (rule == row.end()) return fail("{}: unknown argument \"{}\"", op, key);
      // The key must be known even when its value is null, and a required key given as null fails
      // at the end.
      if (v.is_null()) continue;  // as if absent
      auto one_text = [&](const Json& t) -> Result<std::string> {
        if (!t.is_string()) return fail("{}: {}: {}", op, key, json_type_mismatch(t, "a string"));
        const auto& s = t.get_ref<const std::string&>();
        // System calls take paths as C strings and would stop at the NUL, acting on a shorter path
        // than the one given.
        if (s.find('\0') != std::string::npos) return fail("{}: {}: {}", op, key, paths::nul_in_path_text(s));
        if (rule->kind == K::path || rule->kind == K::paths) return path_value(op, key, s, places);
        return s;
      };
      switch (rule->kind) {
        case K::text:
        case K::path: {
          auto s = one_text(v);
          if (!s) return std::unexpected(s.error());
          out.values_[key] = std::move(*s);
          break;
        }
        case K::texts:
        case K::paths: {
          Json list = Json::array();
          if (v.is_string()) {  // one text stands for a list of one
            auto s = one_text(v);
            if (!s) return std::unexpected(s.error());
            list.push_back(std::move(*s));
          } else if (v.is_array()) {
            // One bad element fails the whole call, so an op never sees a partly accepted list.
            for (const Json& e : v) {
              auto s = one_text(e);
              if (!s) return std::unexpected(s.error());
              list.push_back(std::move(*s));
            }
          } else {
            return fail("{}: {}: {}", op, key, json_type_mismatch(v, "a list of strings"));
          }
          out.values_[key] = std::move(list);
          break;
        }
        case K::boolean:
          if (!v.is_boolean()) return fail("{}: {}: {}", op, key, json_type_mismatch(v, "a boolean"));
          out.values_[key] = v;
          break;
        case K::count:
          // The parser gives non-negative numbers as unsigned, but JSON built in code from a
          // signed int holds a signed one; both are accepted when not below zero.
          if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
            return fail("{}: {}: {}", op, key, json_type_mismatch(v, "a non-negative integer"));
          }
          // Stored as unsigned whatever came in, because count() gives its fallback for a signed
          // number.
          out.values_[key] = v.get<std::uint64_t>();
          break;
      }
    }
  }
  // Runs on the stored values, so null, "" and [] all count as missing. A list such as [""] is not
  // empty and passes; kill_by_name, for one, skips the blank name itself.
  for (const auto& a : row) {
    if (!a.required) continue;
    auto it = out.values_.find(std::string(a.key));
    bool empty = it == out.values_.end() || (it->is_string() && it->get_ref<const std::string&>().empty()) ||
                 (it->is_array() && it->empty());
    if (empty) return fail("{}: missing required argument {}", op, a.key);
  }
  return out;
}

bool OpArgs::has(std::string_view key) const { return values_.contains(std::string(key)); }

// The fallback is for an absent key only: an optional text given as "" is stored and comes back
// empty.
std::string OpArgs::text(std::string_view key, std::string_view fallback) const {
  auto it = values_.find(std::string(key));
  return it != values_.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

fs::path OpArgs::path(std::string_view key) const { return text(key); }

// check() has already wrapped a single string in an array, so callers see one shape for both
// forms.
std::vector<std::string> OpArgs::texts(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end() || !it->is_array()) return {};
  return it->get<std::vector<std::string>>();
}

std::vector<fs::path> OpArgs::paths(std::string_view key) const {
  std::vector<fs::path> out;
  for (auto& s : texts(key)) out.emplace_back(std::move(s));
  return out;
}

bool OpArgs::flag(std::string_view key, bool fallback) const {
  auto it = values_.find(std::string(key));
  return it != values_.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::uint64_t OpArgs::count(std::string_view key, std::uint64_t fallback) const {
  auto it = values_.find(std::string(key));
  return it != values_.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : fallback;
}

std::span<const SkillOpSpec> skill_ops() { return kOps; }

Result<OrderedJson> desktop_skill_op(SkillOpEnv& env, std::string_view op, const Json& args) {
  // lower_bound gives the first name not below op, so a miss can land on a real row: "copy" stops
  // at "copy_paths". Hence the test for equality as well as for the end.
  auto spec = std::ranges::lower_bound(kOps, op, {}, &SkillOpSpec::name);
  if (spec == std::end(kOps) || spec->name != op) return fail("unknown desktop skill op \"{}\"", op);
  auto checked = OpArgs::check(op, spec->args, args, env.places);
  if (!checked) return std::unexpected(checked.error());
  // A call whose time is already up fails before its body has touched anything.
  if (auto t = env.check_time(); !t) return std::unexpected(t.error());
  // A named local, so that it lasts until the body has returned.
  Utf8ThreadLocale utf8;  // archive names
  return spec->run(env, *checked);
}

std::string readable_size(std::uint64_t bytes, bool disk) {
  constexpr double kb = 1024.0, mb = kb * 1024, gb = mb * 1024, tb = gb * 1024;
  const double b = static_cast<double>(bytes);
  if (disk && b >= tb) return fmt::format("{:.2f} TB", b / tb);
  if (b >= gb) return fmt::format("{:.2f} GB", b / gb);
  if (b >= mb) return fmt::format("{:.2f} MB", b / mb);
  if (!disk && b >= kb) return fmt::format("{:.2f} KB", b / kb);
  return fmt::format("{} B", bytes);
}

std::string local_time_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // A time that cannot be converted gives an empty text, not an error.
  if (!::localtime_r(&t, &tm)) return {};
  std::array<char, 32> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf.data(), n);
}

std::string LocalTimes::text(std::int64_t seconds) {
  // Rounds down for times before 1970 too: -1 gives hour -1, where plain division would give 0 and
  // merge the hours on both sides of the epoch.
  const std::int64_t hour = seconds >= 0 ? seconds / 3600 : (seconds - 3599) / 3600;
  // hour_ starts at the lowest int64, which no seconds value divided by 3600 can reach, so the
  // first call looks the offset up.
  if (hour != hour_) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return {};
    // Set only after the conversion succeeded, so a failure leaves the cached hour and offset
    // matching each other.
    hour_ = hour;
    offset_ = tm.tm_gmtoff;
  }
  // Days to a civil date (proleptic Gregorian), as in H. Hinnant's chrono algorithms.
  const std::int64_t local = seconds + offset_;
  // Rounded down like the hour, which keeps secs within 0..86399 for negative times.
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const std::int64_t secs = local - days * 86400;
  // Counts days from 1 March of year 0 instead of 1970. With years starting in March the leap day
  // comes last and shifts no other month.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // doe is the day within a 400-year era of 146097 days; the corrections take out leap days so
  // that dividing by 365 gives a year in 0..399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 29 February 2024, doe 8765 gives yoe 23, doy 365 and mp 11,
  // hence day 29, month 2.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end a March-based year, so they belong to the next calendar year: 23 +
  // 2000 + 1 = 2024.
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
}

std::string suffixed_name(std::string_view name, unsigned n) {
  // The extension starts at the last dot that is not the first character; "x.tar.gz" keeps
  // ".tar.gz" together.
  std::size_t dot = name.rfind('.');
  // ".env" and "photos" have no extension, so the number goes at the end: ".env (2)".
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  if (dot != name.size()) {
    std::size_t tar = name.rfind(".tar.");
    // Only one extension may follow ".tar.": "x.tar.gz" becomes "x (2).tar.gz", but "x.tar.b.gz"
    // splits at its last dot. A name starting with ".tar." does too, or nothing would stand before
    // the number.
    if (tar != std::string_view::npos && tar > 0 && name.find('.', tar + 5) == std::string_view::npos) dot = tar;
  }
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace orbitane::desktop
