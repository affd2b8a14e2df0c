// compress {sourcePath, outputPath, overwrite = false}: packs a file or a folder (under its own
// name, with everything below it; links as links) into outputPath, or beside the source as
// name + ".zip". The format follows the output's extension (.zip, .7z, .tar, .tar.gz, .tgz,
// .tar.bz2, .tar.xz, .tar.zst). The archive is written to a hidden file beside it and only then
// takes its name: an existing archive is never added to or replaced unless overwrite is set; it
// keeps its name and the new one gets "name (2).zip". Files are read through descriptors opened
// name by name below the source, never through a link. Answers {status, sourcePath, outputPath,
// sizeBytes, sizeReadable, message}.
//
// Zip goes through core's writer (its archives are the ones every zip reader here takes), the other
// formats through libarchive.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/utf8.hpp"
#include "core/zip_writer.hpp"
#include "desktop/file_tree.hpp"
#include "desktop/skill_op_bodies.hpp"

namespace orbitane::desktop::ops {
namespace fs = std::filesystem;
namespace {

struct WriterFree {
  void operator()(struct ::archive* a) const noexcept { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct ::archive_entry* e) const noexcept { archive_entry_free(e); }
};
using Entry = std::unique_ptr<struct ::archive_entry, EntryFree>;

std::string error_of(struct ::archive* a) {
  const char* e = archive_error_string(a);
  return e && *e ? e : "the archive could not be written";
}

// Where the walk puts what it finds.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status folder(const std::string& arcname, const struct stat& st) = 0;
  // The file `name` of the folder `dir`, opened from it without following a link.
  virtual Status file(const std::shared_ptr<const UniqueFd>& dir, const std::string& name, const std::string& arcname,
                      const struct stat& st) = 0;
  virtual Status link(const std::string& arcname, const std::string& target, const struct stat& st) = 0;
  virtual Status finish() = 0;
};

// Zip through core's writer: files are read when it commits, each opened from its folder's
// descriptor (held until then), never by its path.
class ZipSink final : public Sink {
 public:
  explicit ZipSink(zip::Writer w) : w_(std::move(w)) {}
  Status folder(const std::string& arcname, const struct stat& st) override {
    return w_.add_folder(arcname, st.st_mode & 07777, st.st_mtim.tv_sec);
  }
  Status file(const std::shared_ptr<const UniqueFd>& dir, const std::string& name, const std::string& arcname,
              const struct stat& st) override {
    const std::string where = arcname + ": ";
    return w_.add_file_at(arcname, dir, name, {where, where, where}, S_IFREG | (st.st_mode & 07777), st.st_mtim.tv_sec);
  }
  Status link(const std::string& arcname, const std::string& target, const struct stat& st) override {
    return w_.add_bytes(arcname, target, S_IFLNK | (st.st_mode & 07777), st.st_mtim.tv_sec);
  }
  Status finish() override {
    auto c = w_.commit();
    if (!c) return fail_text(c.error().text);
    return {};
  }

 private:
  zip::Writer w_;
};

// The other formats through libarchive, streamed as they are found.
class LibarchiveSink final : public Sink {
 public:
  explicit LibarchiveSink(struct ::archive* a) : a_(a) {}
  Status folder(const std::string& arcname, const struct stat& st) override { return header(arcname, st, AE_IFDIR, 0); }
  Status link(const std::string& arcname, const std::string& target, const struct stat& st) override {
    return header(arcname, st, AE_IFLNK, 0, target.c_str());
  }
  Status file(const std::shared_ptr<const UniqueFd>& dir, const std::string& name, const std::string& arcname,
              const struct stat&) override {
    UniqueFd in(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!in || ::fstat(in.get(), &st) != 0) return fail("{}: {}", arcname, std::strerror(errno));
    if (auto h = header(arcname, st, AE_IFREG, static_cast<std::uint64_t>(st.st_size)); !h) return h;
    while (true) {
      ssize_t n = ::read(in.get(), buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("{}: {}", arcname, std::strerror(errno));
      if (n == 0) return {};
      if (archive_write_data(a_, buf_.data(), static_cast<std::size_t>(n)) < 0) return fail("{}: {}", arcname, error_of(a_));
    }
  }
  Status finish() override {
    if (archive_write_close(a_) != ARCHIVE_OK) return fail_text(error_of(a_));
    return {};
  }

 private:
  Status header(const std::string& name, const struct stat& st, mode_t type, std::uint64_t size,
                const char* link_target = nullptr) {
    Entry e(archive_entry_new());
    if (!e) return fail_text("out of memory");
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (link_target) archive_entry_set_symlink_utf8(e.get(), link_target);
    if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) return fail("{}: {}", name, error_of(a_));
    return {};
  }
  struct ::archive* a_;
  std::vector<char> buf_ = std::vector<char>(256 * 1024);
};

struct Walk {
  SkillOpEnv& env;
  Sink& sink;
  struct stat skip;  // the archive being written, when it lies inside the source

  Status add(const std::shared_ptr<const UniqueFd>& dir, const std::string& name, const std::string& arcname, int depth) {
    if (auto t = env.check_time(); !t) return t;
    struct stat st;
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail("{}: {}", arcname, std::strerror(errno));
    }
    if (st.st_dev == skip.st_dev && st.st_ino == skip.st_ino) return {};
    if (S_ISREG(st.st_mode)) return sink.file(dir, name, arcname, st);
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<std::size_t>(st.st_size) + 2);
      ssize_t n = ::readlinkat(dir->get(), name.c_str(), target.data(), target.size() - 1);
      if (n < 0) return fail("{}: {}", arcname, std::strerror(errno));
      return sink.link(arcname, std::string(target.data(), static_cast<std::size_t>(n)), st);
    }
    if (!S_ISDIR(st.st_mode)) return {};  // devices, pipes and sockets are left out
    if (depth > 256) return fail("{}: {}", arcname, std::strerror(ELOOP));
    auto sub = open_dir_at(dir->get(), name);
    if (!sub) return fail("{}: {}", arcname, sub.error());
    auto held = std::make_shared<const UniqueFd>(std::move(*sub));
    if (auto h = sink.folder(arcname, st); !h) return h;
    DIR* d = ::fdopendir(::openat(held->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return fail("{}: {}", arcname, std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::ranges::sort(names);
    for (const auto& n : names) {
      if (auto r = add(held, n, arcname + "/" + n, depth + 1); !r) return r;
    }
    return {};
  }
};

}  // namespace

Result<OrderedJson> compress(SkillOpEnv& env, const OpArgs& args) {
  const fs::path source = args.path("sourcePath");
  struct stat src_st;
  if (::stat(source.c_str(), &src_st) != 0) return error_record("Source not found: " + source.string());
  auto src = open_parent(source);
  if (!src) return fail_text(src.error());
  fs::path output = args.path("outputPath");
  if (output.empty()) {
    const fs::path name = src->name;
    output = source.parent_path() / ((S_ISDIR(src_st.st_mode) ? name.string() : name.stem().string()) + ".zip");
  }
  auto out = open_parent(output);
  if (!out) return fail_text(out.error());

  // The hidden file the archive is written to, in the folder it will stand in.
  std::mt19937_64 random{std::random_device{}()};
  std::string temp;
  UniqueFd fd;
  for (int i = 0; i < 100 && !fd; ++i) {
    temp = fmt::format(".{}.{:08x}", out->name, static_cast<std::uint32_t>(random()));
    fd = UniqueFd(::openat(out->fd.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd && errno != EEXIST) return fail_text(path_error(output.parent_path() / temp, errno));
  }
  if (!fd) return fail_text(path_error(output.parent_path() / temp, EEXIST));
  auto discard = [&] { ::unlinkat(out->fd.get(), temp.c_str(), 0); };

  struct stat skip {};
  (void)::fstat(fd.get(), &skip);
  std::unique_ptr<struct ::archive, WriterFree> a;
  std::unique_ptr<Sink> sink;
  if (fs::path(out->name).extension() == ".zip") {
    // The writer puts its archive in place of the hidden file when it commits.
    auto w = zip::Writer::create(output.parent_path() / temp);
    if (!w) {
      discard();
      return fail_text(w.error());
    }
    sink = std::make_unique<ZipSink>(std::move(*w));
  } else {
    a.reset(archive_write_new());
    if (!a || archive_write_set_format_filter_by_ext(a.get(), out->name.c_str()) != ARCHIVE_OK) {
      discard();
      return fail("unsupported archive type: {}", out->name);
    }
    if (archive_write_open_fd(a.get(), fd.get()) != ARCHIVE_OK) {
      discard();
      return fail_text(error_of(a.get()));
    }
    sink = std::make_unique<LibarchiveSink>(a.get());
  }
  Walk walk{env, *sink, skip};
  auto parent = std::make_shared<const UniqueFd>(std::move(src->fd));
  Status packed = walk.add(parent, src->name, src->name, 0);
  if (packed) packed = sink->finish();
  sink.reset();
  struct stat done;
  if (packed && ::fstatat(out->fd.get(), temp.c_str(), &done, AT_SYMLINK_NOFOLLOW) != 0) {
    packed = fail_text(std::strerror(errno));
  }
  if (!packed) {
    discard();
    return std::unexpected(packed.error());
  }

  Result<std::string> published = out->name;
  if (args.flag("overwrite", false)) {
    if (::renameat(out->fd.get(), temp.c_str(), out->fd.get(), out->name.c_str()) != 0) {
      published = fail_text(std::strerror(errno));
    }
  } else {
    published = make_without_overwrite(out->name, [&](const std::string& candidate) {
      return ::renameat2(out->fd.get(), temp.c_str(), out->fd.get(), candidate.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    });
  }
  if (!published) {
    discard();
    return fail("{}: {}", output.string(), published.error());
  }
  const fs::path written = output.parent_path() / *published;
  OrderedJson o = OrderedJson::object();
  o["status"] = "success";
  o["sourcePath"] = utf8::lossy(source.native());
  o["outputPath"] = utf8::lossy(written.native());
  o["sizeBytes"] = static_cast<std::uint64_t>(done.st_size);
  o["sizeReadable"] = readable_size(static_cast<std::uint64_t>(done.st_size));
  o["message"] = "压缩完成: " + utf8::lossy(written.native());
  return o;
}

}  // namespace orbitane::desktop::ops
