// list_archive {archivePath}: reads an archive's entries without unpacking anything. Zip through
// libzip (its directory, unless it declares more entries than that is worth holding: then entry by
// entry), the other formats through libarchive, and what neither reads through 7-Zip (else unar) from PATH.
// Answers {status, archivePath, archiveType, totalEntries, fileCount, totalSize, entries (the
// first 200 as {name, size, isDirectory}), truncated, message}; totals count files only. Memory
// stays the same whatever the number of entries.
#include <sys/stat.h>

#include "core/utf8.hpp"
#include "core/zip_archive.hpp"
#include "desktop/archive_names.hpp"
#include "desktop/archive_reader.hpp"
#include "desktop/archive_tools.hpp"
#include "desktop/skill_op_bodies.hpp"
#include "desktop/zip_directory.hpp"

namespace orbitane::desktop::ops {
namespace {

constexpr std::size_t kShown = 200;

struct Listing {
  std::string type;
  std::uint64_t total = 0, files = 0, bytes = 0;
  OrderedJson shown = OrderedJson::array();

  void add(const std::string& name, std::uint64_t size, bool folder) {
    ++total;
    if (!folder) {
      ++files;
      bytes += size;
    }
    if (shown.size() < kShown) {
      OrderedJson e = OrderedJson::object();
      e["name"] = utf8::lossy(name);
      e["size"] = readable_size(size);
      e["isDirectory"] = folder;
      shown.push_back(std::move(e));
    }
  }
};

// Through libarchive; false (with `why`) when it cannot read the archive at all.
Result<bool> list_with_libarchive(SkillOpEnv& env, const std::string& path, bool zip_streaming, Listing& out,
                                  std::string& why) {
  auto reader = ArchiveReader::open_file(path, zip_streaming);
  if (!reader) {
    why = reader.error();
    return false;
  }
  bool first = true;
  while (true) {
    if (auto t = env.check_time(); !t) return std::unexpected(t.error());
    auto item = reader->next();
    if (!item) {
      if (first) {
        why = item.error();
        return false;
      }
      return fail("压缩包读取失败: {}", item.error());
    }
    if (!*item) break;
    if (first) out.type = reader->type();
    first = false;
    out.add(reader->raw() ? archive_stem(path) : (*item)->name, (*item)->size, (*item)->folder);
  }
  if (first) out.type = reader->type();
  return true;
}

}  // namespace

Result<OrderedJson> list_archive(SkillOpEnv& env, const OpArgs& args) {
  const std::string path = args.path("archivePath").string();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return error_record("Archive not found: " + path);

  Listing l;
  bool zip = false;
  if (auto declared = zip_declared_entries(std::filesystem::path(path)); declared && *declared <= kZipDirectoryLimit) {
    if (auto archive = zip::Archive::open_file(path)) {
      zip = true;
      l.type = "zip";
      for (std::uint64_t i = 0; i < archive->size(); ++i) {
        if (i % 1024 == 0) {
          if (auto t = env.check_time(); !t) return std::unexpected(t.error());
        }
        auto e = archive->entry(i);
        if (!e) return fail("压缩包读取失败: {}", e.error());
        l.add(e->name, e->size, e->is_dir);
      }
    }
  }
  if (!zip) {
    std::string why;
    auto read = list_with_libarchive(env, path, zip_declared_entries(std::filesystem::path(path)).has_value(), l, why);
    if (!read) return std::unexpected(read.error());
    if (!*read) {
      auto listed = list_with_tools(env, path);
      if (!listed) return fail_text(listed.error());
      if (!*listed) return error_record(std::string(kNeedSevenZipToList));
      l = Listing{};
      l.type = (*listed)->tool.kind;
      for (const auto& item : (*listed)->items) l.add(item.name, item.size, item.folder);
    }
  }

  OrderedJson o = OrderedJson::object();
  o["status"] = "success";
  o["archivePath"] = utf8::lossy(path);
  o["archiveType"] = l.type;
  o["totalEntries"] = l.total;
  o["fileCount"] = l.files;
  o["totalSize"] = readable_size(l.bytes);
  o["entries"] = std::move(l.shown);
  o["truncated"] = l.total > kShown;
  o["message"] = fmt::format("{} {} 个文件，总大小 {}", zip ? "ZIP 包含" : "压缩包包含", l.files, readable_size(l.bytes));
  return o;
}

}  // namespace orbitane::desktop::ops
