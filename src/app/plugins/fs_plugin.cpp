/*
 * Carries out the pages' file calls with POSIX and std::filesystem. A path first goes through
 * admitted() or, for removing and renaming, entry_target(); these join it to a chosen base folder
 * and ask the permission authority, and the work is done on the path they return. fs_open,
 * fs_create and fs_read_text_file_lines store an open descriptor under the calling window and
 * return its id. Later calls by id look it up for that window without asking about the path again.
 * Such a resource has its own mutex, because calls share its file position or line buffer.
 */
#include "app/plugins/fs_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/fd_write.hpp"
#include "core/os_error.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "sessions/staged_file.hpp"

namespace orbitane::app::plugins {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPlugin = "fs";

// The error number comes in as an argument, so errno is read before the formatting here can change
// it.
std::string failed(std::string_view what, const fs::path& path, int error_number) {
  return fmt::format("failed to {} at path: {} with error: {}", what, path.string(), os_error_text(error_number));
}
std::string failed(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return failed(what, path, ec.value());
}

// A value that is not a boolean counts as absent: {"append": 1} gives the fallback.
bool flag(const Json& options, std::string_view key, bool fallback = false) {
  if (!options.is_object()) return fallback;
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Only an unsigned integer that fits 32 bits counts. A negative number, a fraction or text reads
// as if the key were missing.
std::optional<std::uint32_t> number(const Json& options, std::string_view key) {
  if (!options.is_object()) return std::nullopt;
  auto it = options.find(key);
  if (it == options.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// `path` below its base folder, admitted as a single path or as a whole tree.
Result<fs::path> admitted(const FsCall& call, std::string_view path, const Json& options, std::string_view base_key,
                          bool tree) {
  std::string full(path);
  if (auto base = number(options, base_key)) {
    auto dir = base_directory(call.folders, *base);
    if (!dir) return std::unexpected(dir.error());
    // With operator/ an absolute `path` replaces the base folder instead of going below it. The
    // authority is asked about the joined result, so naming a base grants nothing by itself.
    full = (*dir / path).string();
  }
  auto p = tree ? call.authority.permit_tree(kPlugin, call.scopes, full) : call.authority.permit_path(kPlugin, call.scopes, full);
  // The message shows the path as the page wrote it, not the joined one.
  if (!p) return fail_text(context::forbidden_path_text(path));
  return p;
}

// The entry itself where `path` names a link (remove and rename act on the link, not on what it
// points to): its folder resolved and admitted, then its own name. A folder goes with all it
// holds, so none of it may be denied.
Result<fs::path> entry_target(const FsCall& call, std::string_view text, const Json& options, std::string_view base_key) {
  auto admitted_path = admitted(call, text, options, base_key, true);
  if (!admitted_path) return admitted_path;
  std::string full(text);
  // admitted() has already looked up this same base with success, which is why the result is
  // dereferenced without a check.
  if (auto base = number(options, base_key)) full = (*base_directory(call.folders, *base) / text).string();
  // Normalising works on the text alone and follows no link, so the last name is still the link's
  // own.
  const fs::path lexical = fs::path(full).lexically_normal();
  std::error_code ec;
  // Anything but a link keeps the path already admitted, as does a bare name without a folder to
  // resolve.
  if (!fs::is_symlink(lexical, ec) || !lexical.has_parent_path()) return admitted_path;
  auto parent = call.authority.permit_path(kPlugin, call.scopes, lexical.parent_path().string());
  if (!parent) return fail_text(context::forbidden_path_text(text));
  // For a link /a/l that points to /b/f, this gives the admitted form of /a followed by "l", so
  // the caller acts on the link and leaves /b/f alone.
  return *parent / lexical.filename();
}

Result<std::string> read_all(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_text(failed("open file", p, errno));
  std::string out;
  struct stat st{};
  // The size is only a hint for the buffer. The loop reads until read() returns 0, since a file
  // may grow meanwhile or, as under /proc, report size 0.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_text(failed("read file", p, errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

mode_t mode_of(const Json& options, mode_t fallback) {
  auto m = number(options, "mode");
  // The mask drops the file type bits, so a "mode" taken from fs_stat can be passed back: 33188 is
  // 0100644 and becomes 0644.
  return m ? static_cast<mode_t>(*m & 07777) : fallback;
}

// Whole milliseconds, the rest cut off: 5 s and 123456789 ns give 5123. There is always a value,
// so fs_stat dereferences it directly.
std::optional<double> millis(const struct timespec& t) {
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec / 1'000'000);
}

// An open file of a page.
class OpenFile final : public Resource {
 public:
  explicit OpenFile(UniqueFd fd) : fd_(std::move(fd)) {}
  std::mutex mu;  // one read or write at a time on the shared position
  // Takes no lock itself; callers hold `mu` from before this call until they are done with the
  // descriptor.
  int fd() const { return fd_.get(); }
  void close() override {
    // Waits for a running read or write. Closing in the middle of one would let the system give
    // the same descriptor number to another file.
    std::lock_guard lk(mu);
    fd_.reset();
  }

 private:
  UniqueFd fd_;
};

// A page's reader of a file's lines.
class LineReader final : public Resource {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}
  // The next line, none at the end.
  Result<std::optional<std::string>> next(const fs::path& path) {
    std::lock_guard lk(mu_);
    for (;;) {
      // The bytes before scanned_ are known to hold no newline, so a line spanning many chunks is
      // not searched again from its start.
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      // At the end of the file, or once closed, what is left is a last line without a newline. An
      // empty rest is no line: "a\n" gives "a" and then none.
      if (eof_ || !fd_) {
        if (buf_.empty()) return std::nullopt;
        std::string line = std::move(buf_);
        // A moved-from string has unspecified content, so it is cleared before further use.
        buf_.clear();
        scanned_ = 0;
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      char chunk[16384];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_text(failed("read file", path, errno));
      // The loop goes round once more after the end is seen, so that the remaining bytes are
      // handed out.
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void close() override {
    std::lock_guard lk(mu_);
    fd_.reset();
  }
  // Not covered by mu_: it is set once, before the reader is put in the resource table, and only
  // read afterwards.
  fs::path path;

 private:
  std::mutex mu_;
  UniqueFd fd_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

Result<fs::path> fs_target(const FsCall& call, std::string_view path, const Json& options, std::string_view base_key) {
  return admitted(call, path, options, base_key, false);
}

Result<bool> fs_exists(const FsCall& call, std::string_view path, const Json& options) {
  auto p = fs_target(call, path, options);
  if (!p) return std::unexpected(p.error());
  std::error_code ec;
  // symlink_status does not follow a link in the last place, so a dangling link there counts as
  // existing.
  return fs::exists(fs::symlink_status(*p, ec));
}

Status fs_mkdir(const FsCall& call, std::string_view path, const Json& options) {
  auto p = fs_target(call, path, options);
  if (!p) return std::unexpected(p.error());
  std::error_code ec;
  if (flag(options, "recursive")) {
    // A folder that is already there is no error here, while the plain mkdir below fails with
    // EEXIST.
    fs::create_directories(*p, ec);
    if (ec) return fail_text(failed("create directory", *p, ec));
    return {};
  }
  if (::mkdir(p->c_str(), mode_of(options, 0777)) != 0) return fail_text(failed("create directory", *p, errno));
  return {};
}

Result<std::string> fs_read_text_file(const FsCall& call, std::string_view path, const Json& options) {
  auto p = fs_target(call, path, options);
  if (!p) return std::unexpected(p.error());
  auto text = read_all(*p);
  if (!text) return text;
  // The check needs the whole content, since a character may straddle two chunks of read_all.
  // fs_read_file returns the same bytes unchecked.
  if (!utf8::is_valid(*text)) return fail_text("stream did not contain valid UTF-8");
  return text;
}

Result<Bytes> fs_read_file(const FsCall& call, std::string_view path, const Json& options) {
  auto p = fs_target(call, path, options);
  if (!p) return std::unexpected(p.error());
  auto bytes = read_all(*p);
  if (!bytes) return std::unexpected(bytes.error());
  return Bytes{std::move(*bytes)};
}

Status fs_write_file(const FsCall& call, std::string_view path, std::string_view data, const Json& options) {
  auto p = fs_target(call, path, options);
  if (!p) return std::unexpected(p.error());
  const bool append = flag(options, "append"), create_new = flag(options, "createNew");
  // Creating is the default when writing: only an explicit {"create": false} makes a missing file
  // an error, and createNew overrides even that.
  const bool create = flag(options, "create", true) || create_new;
  struct stat st{};
  const bool exists = ::stat(p->c_str(), &st) == 0;
  if (!exists && !create) return fail_text(failed("open file", *p, ENOENT));
  if (exists && create_new) return fail_text(failed("open file", *p, EEXIST));
  // Only regular files are written. Going on with a pipe or device would put an ordinary file in
  // its place.
  if (exists && !S_ISREG(st.st_mode)) return fail_text(failed("open file", *p, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  if (append) {
    UniqueFd fd(::open(p->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode_of(options, 0666)));
    if (!fd) return fail_text(failed("open file", *p, errno));
    if (auto st2 = write_all(fd.get(), data.data(), data.size()); !st2) return fail_text(failed("write file", *p, errno));
    return {};
  }
  // The new content is written beside the file and takes its name in one step.
  auto staged = sessions::StagedFile::create(p->parent_path(), exists ? (st.st_mode & 07777) : mode_of(options, 0666));
  if (!staged) return fail(("failed to open file at path: {} with error: {}"), p->string(), staged.error());
  // fchmod is not subject to the umask, so the new file gets exactly the permission bits of the
  // one it replaces. A failure is ignored and does not stop the write.
  if (exists) (void)::fchmod(staged->fd(), st.st_mode & 07777);
  if (auto w = staged->write_all(data); !w) return fail("failed to write file at path: {} with error: {}", p->string(), w.error());
  // The target is not touched before publish or replace, so a failure up to here leaves its old
  // content whole. Flushing comes first so that the name does not pass to content still unflushed.
  if (auto f = staged->flush(); !f) return fail("failed to write file at path: {} with error: {}", p->string(), f.error());
  if (create_new) {
    auto published = staged->publish(*p);
    if (!published) return fail("failed to write file at path: {} with error: {}", p->string(), published.error());
    // The name was free at the stat above but has been taken since; this reports the same error as
    // the early check.
    if (!*published) return fail_text(failed("open file", *p, EEXIST));
    return {};
  }
  if (auto r = staged->replace(*p); !r) return fail("failed to write file at path: {} with error: {}", p->string(), r.error());
  return {};
}

Status fs_remove(const FsCall& call, std::string_view path, const Json& options) {
  auto p = entry_target(call, path, options, "baseDir");
  if (!p) return std::unexpected(p.error());
  std::error_code ec;
  // The link itself is examined, so a link to a folder is not a directory here and goes to the
  // plain remove below, which deletes only the link.
  const auto st = fs::symlink_status(*p, ec);
  if (ec || !fs::exists(st)) return fail_text(failed("remove", *p, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  if (fs::is_directory(st)) {
    // Without "recursive", rmdir refuses a folder that still has entries, so nothing inside is
    // lost by accident.
    if (flag(options, "recursive")) {
      fs::remove_all(*p, ec);
    } else if (::rmdir(p->c_str()) != 0) {
      return fail_text(failed("remove directory", *p, errno));
    }
  } else {
    fs::remove(*p, ec);
  }
  if (ec) return fail_text(failed("remove", *p, ec));
  return {};
}

Result<Json> fs_read_dir(const FsCall& call, std::string_view path, const Json& options) {
  auto p = fs_target(call, path, options);
  if (!p) return std::unexpected(p.error());
  std::error_code ec;
  fs::directory_iterator it(*p, ec), end;
  if (ec) return fail_text(failed("read directory", *p, ec));
  std::vector<Json> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) return fail_text(failed("read directory", *p, ec));
    std::error_code e2;
    const auto link = it->symlink_status(e2);
    const bool symlink = fs::is_symlink(link);
    // For a link the type comes from what it points to. A dangling link is neither file nor
    // directory, and only isSymlink is true.
    const auto target = symlink ? it->status(e2) : link;
    const std::string name = it->path().filename().string();
    // Bytes that are not UTF-8 are replaced to keep the JSON valid, so such a name may not lead
    // back to its file.
    entries.push_back(Json{{"name", utf8::lossy(name)},
                           {"isDirectory", fs::is_directory(target)},
                           {"isFile", fs::is_regular_file(target)},
                           {"isSymlink", symlink}});
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops and the
  // error is seen only here.
  if (ec) return fail_text(failed("read directory", *p, ec));
  // The system lists entries in no fixed order; sorting by the bytes of the name makes the answer
  // repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const Json& a, const Json& b) { return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>(); });
  return Json(std::move(entries));
}

Status fs_copy_file(const FsCall& call, std::string_view from, std::string_view to, const Json& options) {
  auto src = fs_target(call, from, options, "fromPathBaseDir");
  if (!src) return std::unexpected(src.error());
  // Each side has its own base folder key, and both must be admitted before anything is copied.
  auto dst = fs_target(call, to, options, "toPathBaseDir");
  if (!dst) return std::unexpected(dst.error());
  std::error_code ec;
  // An existing destination is overwritten, but copying a file onto itself is reported as an
  // error.
  fs::copy_file(*src, *dst, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail_text(failed("copy file", *src, ec));
  return {};
}

Status fs_rename(const FsCall& call, std::string_view from, std::string_view to, const Json& options) {
  auto src = entry_target(call, from, options, "oldPathBaseDir");
  if (!src) return std::unexpected(src.error());
  auto dst = entry_target(call, to, options, "newPathBaseDir");
  if (!dst) return std::unexpected(dst.error());
  // rename replaces an existing destination file in one step. It cannot cross file systems: that
  // fails with EXDEV, and no copy is attempted.
  if (::rename(src->c_str(), dst->c_str()) != 0) return fail_text(failed("rename", *src, errno));
  return {};
}

Result<Json> fs_stat(const FsCall& call, std::string_view path, const Json& options) {
  auto p = fs_target(call, path, options);
  if (!p) return std::unexpected(p.error());
  struct stat st{};
  if (::stat(p->c_str(), &st) != 0) return fail_text(failed("stat", *p, errno));
  struct stat lst{};
  const bool link = ::lstat(p->c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  // "readonly" means that no write bit is set for anyone: 0444 is true, 0644 false, whatever this
  // process may do. "mode" keeps the file type bits, and the fields struct stat has no value for
  // are null.
  return Json{{"isFile", S_ISREG(st.st_mode)},
              {"isDirectory", S_ISDIR(st.st_mode)},
              {"isSymlink", link},
              {"size", static_cast<std::uint64_t>(st.st_size)},
              {"mtime", *millis(st.st_mtim)},
              {"atime", *millis(st.st_atim)},
              {"birthtime", nullptr},
              {"readonly", (st.st_mode & 0222) == 0},
              {"fileAttributes", nullptr},
              {"dev", static_cast<std::uint64_t>(st.st_dev)},
              {"ino", static_cast<std::uint64_t>(st.st_ino)},
              {"mode", static_cast<std::uint64_t>(st.st_mode)},
              {"nlink", static_cast<std::uint64_t>(st.st_nlink)},
              {"uid", static_cast<std::uint64_t>(st.st_uid)},
              {"gid", static_cast<std::uint64_t>(st.st_gid)},
              {"rdev", static_cast<std::uint64_t>(st.st_rdev)},
              {"blksize", static_cast<std::uint64_t>(st.st_blksize)},
              {"blocks", static_cast<std::uint64_t>(st.st_blocks)}};
}

Status fs_truncate(const FsCall& call, std::string_view path, std::uint64_t len, const Json& options) {
  auto p = fs_target(call, path, options);
  if (!p) return std::unexpected(p.error());
  // A longer length extends the file with zero bytes. With a 64-bit off_t, a value beyond its
  // range turns negative and fails with EINVAL.
  if (::truncate(p->c_str(), static_cast<off_t>(len)) != 0) return fail_text(failed("truncate file", *p, errno));
  return {};
}

Result<std::uint32_t> fs_open(const FsCall& call, Resources& resources, std::string_view window, std::string_view path,
                              const Json& options) {
  auto p = fs_target(call, path, options);
  if (!p) return std::unexpected(p.error());
  const bool write = flag(options, "write"), append = flag(options, "append"), truncate = flag(options, "truncate");
  const bool create = flag(options, "create"), create_new = flag(options, "createNew");
  // Reading is the default only when no writing option is set: {} opens read-only, {"write": true}
  // write-only, and {"read": true, "append": true} for both.
  const bool read = flag(options, "read", !(write || append || truncate || create || create_new));
  int flags = O_CLOEXEC;
  // Truncating and creating count as writing too, because O_TRUNC on a read-only descriptor has no
  // defined effect.
  const bool writes = write || append || truncate || create || create_new;
  flags |= read && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  if (append) flags |= O_APPEND;
  if (truncate) flags |= O_TRUNC;
  if (create) flags |= O_CREAT;
  // O_EXCL makes the check and the creation one step, so of two callers racing for a name only one
  // succeeds.
  if (create_new) flags |= O_CREAT | O_EXCL;
  UniqueFd fd(::open(p->c_str(), flags, mode_of(options, 0666)));
  if (!fd) return fail_text(failed("open file", *p, errno));
  // The resource now owns the descriptor; the page gets only the id, valid together with its
  // window.
  return resources.add(window, std::make_shared<OpenFile>(std::move(fd)));
}

Result<std::uint32_t> fs_create(const FsCall& call, Resources& resources, std::string_view window,
                                std::string_view path, const Json& options) {
  // Works on a copy in which the three options are forced on. Others are kept, so {"read": true}
  // gives a file open for both reading and writing.
  Json o = options.is_object() ? options : Json::object();
  o["write"] = true;
  o["create"] = true;
  o["truncate"] = true;
  return fs_open(call, resources, window, path, o);
}

Result<Bytes> fs_read(Resources& resources, std::string_view window, std::uint32_t rid, std::uint64_t len) {
  auto f = resources.get<OpenFile>(window, rid);
  if (!f) return std::unexpected(f.error());
  std::lock_guard lk((*f)->mu);
  constexpr std::uint64_t kMaxRead = 64u << 20;
  // One call returns at most 64 MiB: asking for 100 MiB allocates and reads no more than 67108864
  // bytes.
  std::string out(static_cast<std::size_t>(std::min(len, kMaxRead)), '\0');
  for (;;) {
    ssize_t n = ::read((*f)->fd(), out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_text(fmt::format("failed to read file: {}", os_error_text(errno)));
    // A single read may give less than was asked for, so the page must call again for the rest. An
    // empty answer to a non-zero length means the end of the file.
    out.resize(static_cast<std::size_t>(n));
    return Bytes{std::move(out)};
  }
}

Result<std::uint64_t> fs_write(Resources& resources, std::string_view window, std::uint32_t rid, std::string_view data) {
  auto f = resources.get<OpenFile>(window, rid);
  if (!f) return std::unexpected(f.error());
  // Held for the whole write, so that two calls on the same id cannot mix their bytes.
  std::lock_guard lk((*f)->mu);
  if (auto st = write_all((*f)->fd(), data.data(), data.size()); !st)
    return fail_text(fmt::format("failed to write file: {}", st.error()));
  return data.size();
}

Status fs_ftruncate(Resources& resources, std::string_view window, std::uint32_t rid, std::uint64_t len) {
  auto f = resources.get<OpenFile>(window, rid);
  if (!f) return std::unexpected(f.error());
  std::lock_guard lk((*f)->mu);
  // The file position does not move. After shrinking a file below it, the next write without
  // append starts at the old position and leaves a gap of zeros.
  if (::ftruncate((*f)->fd(), static_cast<off_t>(len)) != 0)
    return fail_text(fmt::format("failed to truncate file: {}", os_error_text(errno)));
  return {};
}

Result<std::uint32_t> fs_read_text_file_lines(const FsCall& call, Resources& resources, std::string_view window,
                                              std::string_view path, const Json& options) {
  auto p = fs_target(call, path, options);
  if (!p) return std::unexpected(p.error());
  UniqueFd fd(::open(p->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_text(failed("open file", *p, errno));
  auto reader = std::make_shared<LineReader>(std::move(fd));
  reader->path = *p;
  return resources.add(window, std::move(reader));
}

Result<Json> fs_read_text_file_lines_next(Resources& resources, std::string_view window, std::uint32_t rid) {
  auto r = resources.get<LineReader>(window, rid);
  if (!r) return std::unexpected(r.error());
  auto line = (*r)->next((*r)->path);
  if (!line) return std::unexpected(line.error());
  // At the end the reader closes itself, so the page has no close to make and must not use the id
  // again. next() has released the reader's mutex by now, which close() takes as well.
  if (!*line) {
    (void)resources.close(window, rid);
    return Json(nullptr);
  }
  // The bad line has already left the buffer and the reader stays open, so another call goes on
  // with the line after it.
  if (!utf8::is_valid(**line)) return fail_text("stream did not contain valid UTF-8");
  return Json(std::move(**line));
}

}  // namespace orbitane::app::plugins
