// decompress {archivePath, outputDir}: unpacks an archive into outputDir, or into a folder beside
// it named after it (both suffixes of "x.tar.gz" dropped), made when missing. Before anything is
// written every entry is checked: a name that is absolute or climbs out ("../"), a link or a
// device refuses the whole archive, and so do more entries or bytes than the unpack budget (zip
// bombs). Everything is unpacked into a private folder inside outputDir first and moved over only
// when whole (one left by a killed unpacking goes at the next unpacking into that folder); an unpacking that would leave the file system less than its reserve free (1 GiB or
// 5%, checked before each write) stops, and the private folder goes with whatever it held.
// Nothing in the folder is replaced: a taken file name becomes "name (2)". Every file is reached
// from the folder's descriptor name by name, never through a link. Zip goes through libzip, the
// other formats through libarchive, the rest through 7-Zip or unar from PATH. Answers {status,
// archivePath, outputDir, fileCount, folderCount, message}.
#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/os_error.hpp"
#include "core/utf8.hpp"
#include "core/zip_archive.hpp"
#include "core/zip_extract.hpp"
#include "desktop/archive_names.hpp"
#include "desktop/archive_reader.hpp"
#include "desktop/file_tree.hpp"
#include "desktop/archive_tools.hpp"
#include "desktop/skill_op_bodies.hpp"
#include "desktop/zip_directory.hpp"

namespace orbitane::desktop::ops {
namespace fs = std::filesystem;
namespace {

struct Counts {
  std::uint64_t files = 0, folders = 0;
};

std::string extract_text(const zip::ExtractError& e) {
  std::string cause = e.code ? os_error_text(e.code) : e.cause;
  return e.path.empty() ? cause : e.path.string() + ": " + cause;
}

// The checks made on every entry before anything is written.
struct Precheck {
  const zip::ExtractLimits& limits;
  std::uint64_t entries = 0, bytes = 0;

  Status entry(const std::string& name, bool link, bool special, std::uint64_t size) {
    if (auto why = unsafe_entry_name(name)) return fail("the archive holds the entry \"{}\": {}", name, *why);
    if (link) return fail("the archive holds the link \"{}\", which is not unpacked", name);
    if (special) return fail("the archive holds the device or pipe \"{}\", which is not unpacked", name);
    if (++entries > limits.max_entries) return fail("the archive holds more than {} entries", limits.max_entries);
    if (size > limits.max_bytes - std::min(bytes, limits.max_bytes)) {
      return fail("the archive unpacks to more than {} bytes", limits.max_bytes);
    }
    bytes += size;
    return {};
  }
};

// Refuses writes that would leave the target's file system less than its reserve free: the larger
// of the env's bytes and share of the file system.
class SpaceWatch {
 public:
  SpaceWatch(const SkillOpEnv& env, fs::path target) : env_(env), target_(std::move(target)) {}
  // Whether `n` more bytes may be written now.
  Status take(std::uint64_t n) const {
    auto space = env_.disk_space ? env_.disk_space(target_) : probe(target_);
    if (!space) return {};
    const auto share = static_cast<std::uint64_t>(static_cast<double>(space->total) * env_.unpack_min_free_share);
    const std::uint64_t reserve = std::max(env_.unpack_min_free_bytes, share);
    if (space->available >= reserve && space->available - reserve >= n) return {};
    return fail("the unpacking stopped before the disk of {} would have less than {} bytes free; what it had written was removed",
                target_.string(), reserve);
  }

 private:
  static std::optional<DiskSpace> probe(const fs::path& p) {
    struct statvfs vs;
    if (::statvfs(p.c_str(), &vs) != 0) return std::nullopt;
    return DiskSpace{.total = std::uint64_t{vs.f_blocks} * vs.f_frsize, .available = std::uint64_t{vs.f_bavail} * vs.f_frsize};
  }
  const SkillOpEnv& env_;
  fs::path target_;
};

mode_t file_mode(mode_t stored) { return (stored & 0111) ? 0755 : 0644; }

std::string taken_name(std::string_view name, unsigned n) { return suffixed_name(name, n); }

Result<Counts> unpack_zip(SkillOpEnv& env, const zip::Archive& archive, const fs::path& target, const SpaceWatch& space) {
  Precheck check{env.unpack_limits};
  for (std::uint64_t i = 0; i < archive.size(); ++i) {
    auto e = archive.entry(i);
    if (!e) return fail_text(e.error());
    if (e->name_has_nul) return fail("the archive holds the entry \"{}\": the entry name holds a NUL character", e->name);
    if (auto c = check.entry(e->name, e->is_link, false, e->size); !c) return std::unexpected(c.error());
  }
  if (auto room = space.take(check.bytes); !room) return std::unexpected(room.error());
  zip::ExtractBudget budget(env.unpack_limits);
  auto into = zip::Extraction::open(target, budget);
  if (!into) return fail_text(extract_text(into.error()));
  into->keep_existing(&taken_name);
  Counts counts;
  Status stopped;
  auto done = zip::extract_entries(archive, *into, [&](const zip::Entry& e) -> std::optional<zip::Placement> {
    if (auto t = env.check_time(); !t) {
      stopped = t;
      return std::nullopt;
    }
    if (!stopped) return std::nullopt;
    // An entry gives no more than its stated size, so the room is checked for all of it at once.
    if (auto room = space.take(e.size); !room) {
      stopped = room;
      return std::nullopt;
    }
    fs::path rel = zip::safe_relative_path(e.name);
    if (rel.empty()) return std::nullopt;
    ++(e.is_dir ? counts.folders : counts.files);
    return zip::Placement{rel, e.is_dir, file_mode(e.unix_mode.value_or(0644))};
  });
  if (!stopped) return std::unexpected(stopped.error());
  if (!done) return fail_text(extract_text(done.error()));
  return counts;
}

// Through libarchive; none when it cannot read the archive at all (another tool may).
Result<std::optional<Counts>> unpack_libarchive(SkillOpEnv& env, const std::string& path, const fs::path& target,
                                                const SpaceWatch& space) {
  const bool zip_streaming = zip_declared_entries(fs::path(path)).has_value();
  {
    auto reader = ArchiveReader::open_file(path, zip_streaming);
    if (!reader) return std::optional<Counts>();
    Precheck check{env.unpack_limits};
    bool first = true;
    while (true) {
      if (auto t = env.check_time(); !t) return std::unexpected(t.error());
      auto item = reader->next();
      if (!item && first) return std::optional<Counts>();
      if (!item) return fail_text(item.error());
      first = false;
      if (!*item) break;
      const std::string name = reader->raw() ? archive_stem(path) : (*item)->name;
      if (auto c = check.entry(name, (*item)->link, (*item)->special, (*item)->size); !c) {
        return std::unexpected(c.error());
      }
    }
    if (auto room = space.take(check.bytes); !room) return std::unexpected(room.error());
  }
  auto reader = ArchiveReader::open_file(path, zip_streaming);
  if (!reader) return fail_text(reader.error());
  zip::ExtractBudget budget(env.unpack_limits);
  auto into = zip::Extraction::open(target, budget);
  if (!into) return fail_text(extract_text(into.error()));
  into->keep_existing(&taken_name);
  Counts counts;
  while (true) {
    if (auto t = env.check_time(); !t) return std::unexpected(t.error());
    auto item = reader->next();
    if (!item) return fail_text(item.error());
    if (!*item) break;
    const std::string name = reader->raw() ? archive_stem(path) : (*item)->name;
    // Checked above; the same archive read again must hold the same entries.
    if (unsafe_entry_name(name) || (*item)->link || (*item)->special) return fail("the archive changed while it was read");
    fs::path rel = zip::safe_relative_path(name);
    if (rel.empty()) continue;
    if ((*item)->folder) {
      if (auto r = into->make_dirs(rel); !r) return fail_text(extract_text(r.error()));
      ++counts.folders;
      continue;
    }
    auto fd = into->create_file(rel, file_mode((*item)->mode));
    if (!fd) return fail_text(extract_text(fd.error()));
    auto copied = reader->copy_to(fd->get(), [&](std::uint64_t n) -> Status {
      if (auto t = budget.take_bytes(n); !t) return fail_text(extract_text(t.error()));
      // Sizes of streamed formats may be unknown or wrong: the room is checked block by block.
      return space.take(n);
    });
    if (!copied) return copied.error().starts_with("the unpacking stopped") ? std::unexpected(copied.error())
                                                                            : fail("{}: {}", (target / rel).string(), copied.error());
    if ((*item)->mtime > 0) {
      const struct timespec times[2] = {{(*item)->mtime, 0}, {(*item)->mtime, 0}};
      (void)::futimens(fd->get(), times);
    }
    ++counts.files;
  }
  return std::optional<Counts>(counts);
}

// Moves what the tool unpacked into `staging` over to `target`, refusing links it finds.
Result<Counts> settle(SkillOpEnv& env, int staging, int target, Counts& counts, int depth = 0) {
  DIR* d = ::fdopendir(::openat(staging, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return fail_text(std::strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(staging, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_text(std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return fail("the archive holds the link \"{}\", which is not unpacked", name);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return fail("the archive holds the device or pipe \"{}\", which is not unpacked", name);
    }
    if (S_ISDIR(st.st_mode)) {
      ++counts.folders;
      // An existing folder of the same name takes the folder's content, file by file.
      if (::mkdirat(target, name.c_str(), 0755) != 0 && errno != EEXIST) return fail_text(std::strerror(errno));
      auto from = open_dir_at(staging, name);
      auto to = open_dir_at(target, name);
      if (!from || !to) return fail("{}: cannot be opened as a folder", name);
      if (depth > 256) return fail_text(std::strerror(ELOOP));
      if (auto r = settle(env, from->get(), to->get(), counts, depth + 1); !r) return r;
      continue;
    }
    ++counts.files;
    auto moved = make_without_overwrite(name, [&](const std::string& candidate) {
      return ::renameat2(staging, name.c_str(), target, candidate.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    });
    if (!moved) return fail_text(moved.error());
  }
  return counts;
}

// Through 7-Zip or unar into `staging` (a fresh private folder), after their listing is checked.
// The tool's own writing is not watched: its listed sizes are checked for room beforehand.
Result<bool> unpack_with_tool(SkillOpEnv& env, const std::string& path, const fs::path& staging, const SpaceWatch& space) {
  auto listed = list_with_tools(env, path);
  if (!listed) return fail_text(listed.error());
  if (!*listed) return false;
  Precheck check{env.unpack_limits};
  for (const auto& item : (*listed)->items) {
    if (auto c = check.entry(item.name, item.link, item.special, item.size); !c) return std::unexpected(c.error());
  }
  if (auto room = space.take(check.bytes); !room) return std::unexpected(room.error());
  if (auto x = tool_extract(env, (*listed)->tool, path, staging.string()); !x) return fail_text(x.error());
  return true;
}

// What was unpacked into `staging`: the counts of the reader, or those of what was moved over
// (a tool's).
struct Unpacked {
  Counts counts;
  bool counted = true;
};

Result<std::optional<Unpacked>> unpack(SkillOpEnv& env, const std::string& path, const fs::path& staging,
                                       const SpaceWatch& space) {
  if (auto declared = zip_declared_entries(fs::path(path))) {
    if (*declared > env.unpack_limits.max_entries) {
      return fail("the archive holds more than {} entries", env.unpack_limits.max_entries);
    }
    if (*declared <= kZipDirectoryLimit) {
      if (auto archive = zip::Archive::open_file(path)) {
        auto c = unpack_zip(env, *archive, staging, space);
        if (!c) return std::unexpected(c.error());
        return Unpacked{*c};
      }
    }
  }
  auto c = unpack_libarchive(env, path, staging, space);
  if (!c) return std::unexpected(c.error());
  if (*c) return Unpacked{**c};
  auto tool = unpack_with_tool(env, path, staging, space);
  if (!tool) return std::unexpected(tool.error());
  if (!*tool) return std::optional<Unpacked>();
  return Unpacked{{}, false};
}

// The private folder of an unpacking, locked while `lock` is held.
struct Staging {
  std::string path;
  ParentDir parent;
  UniqueFd lock;
};

constexpr std::string_view kStagingPrefix = ".orbitane-unpack-";

// Makes the private folder in `target`, after removing those that killed unpackings left there:
// a running unpacking holds its folder's lock, and the target's lock keeps a sweep from taking a
// folder made but not locked yet.
Result<Staging> make_staging(const fs::path& target) {
  UniqueFd dir(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail_text(path_error(target, errno));
  if (::flock(dir.get(), LOCK_EX) == 0) {
    std::error_code ec;
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(kStagingPrefix)) continue;
      auto left = open_dir_at(dir.get(), name);
      if (left && ::flock(left->get(), LOCK_EX | LOCK_NB) == 0) (void)remove_entry(dir.get(), name);
    }
  }
  Staging s{(target / (std::string(kStagingPrefix) + "XXXXXX")).string(), {}, UniqueFd()};
  if (!::mkdtemp(s.path.data())) return fail_text(path_error(target, errno));
  auto parent = open_parent(s.path);
  auto lock = parent ? open_dir_at(parent->fd.get(), parent->name) : Result<UniqueFd>(fail_text(parent.error()));
  if (!lock || ::flock(lock->get(), LOCK_EX) != 0) {
    const std::string error = lock ? path_error(s.path, errno) : lock.error();
    std::error_code ignored;
    fs::remove_all(s.path, ignored);
    return fail_text(error);
  }
  s.parent = std::move(*parent);
  s.lock = std::move(*lock);
  return s;
}

}  // namespace

Result<OrderedJson> decompress(SkillOpEnv& env, const OpArgs& args) {
  const std::string path = args.path("archivePath").string();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return error_record("Archive not found: " + path);
  fs::path target = args.has("outputDir") && !args.path("outputDir").empty() ? args.path("outputDir")
                                                                             : fs::path(path).parent_path() / archive_stem(path);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail_text(path_error(target, ec.value()));

  // A private folder in the target takes the unpacking: whatever stops it, the folder goes whole,
  // and only a finished unpacking is moved over.
  auto made = make_staging(target);
  if (!made) return std::unexpected(made.error());
  const std::string& staging = made->path;
  ParentDir* parent = &made->parent;
  auto cleanup = [&] { (void)remove_entry(parent->fd.get(), parent->name); };
  const SpaceWatch space(env, target);
  auto unpacked = unpack(env, path, staging, space);
  if (!unpacked || !*unpacked) cleanup();
  if (!unpacked) return std::unexpected(unpacked.error());
  if (!*unpacked) return error_record(std::string(kNeedSevenZipToExtract));
  Counts moved;
  auto from = open_dir_at(parent->fd.get(), parent->name);
  Result<Counts> settled = from ? settle(env, from->get(), parent->fd.get(), moved) : Result<Counts>(fail_text(from.error()));
  cleanup();
  if (!settled) return fail_text(settled.error());
  const Counts* counts = (*unpacked)->counted ? &(*unpacked)->counts : &*settled;
  OrderedJson o = OrderedJson::object();
  o["status"] = "success";
  o["archivePath"] = utf8::lossy(path);
  o["outputDir"] = utf8::lossy(target.native());
  o["fileCount"] = counts->files;
  o["folderCount"] = counts->folders;
  o["message"] = fmt::format("解压完成: {} 个文件, {} 个文件夹 -> {}", counts->files, counts->folders, utf8::lossy(target.native()));
  return o;
}

}  // namespace orbitane::desktop::ops
