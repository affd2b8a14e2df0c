/*
 * Saves an edited page either inside its package or as a plain file, after checking the caller's
 * rights to the target and to the pictures. For a package, old entries are removed or restamped
 * through a zip::Writer, the page and pictures are added, and commit() puts the result in place.
 * For a plain page, the page is swapped in first, then the pictures are copied into "assets"
 * beside it. Those plain files are staged: filled, flushed and then moved over their target, in
 * that order.
 */
#include "kite/page_updates.hpp"

#include <cerrno>
#include <ctime>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/os_error.hpp"
#include "core/unique_fd.hpp"
#include "core/zip_writer.hpp"
#include "kite/package_format.hpp"
#include "sessions/staged_file.hpp"

namespace orbitane::kite {
namespace fs = std::filesystem;
namespace {

// The permission bits an old entry keeps: its own on a Unix-made entry; on an MS-DOS-made one 0775
// for a folder and 0664 for a file, without write bits when it is read-only; 0755 when it records
// no attributes.
std::uint32_t kept_mode(const zip::Writer::Entry& e) {
  if (e.attributes == 0) return kEntryMode;
  // For example, attributes 0x81A40000 shift down to 0x81A4, whose low nine bits are 0644; the
  // file type bits above them are dropped.
  if (e.unix_made) return (e.attributes >> 16) & 0777;
  if (e.dos_made) {
    // Attributes 0x21, a read-only file, give 0664 & 0555 = 0444; 0x11, a read-only folder, gives
    // 0775 & 0555 = 0555.
    std::uint32_t mode = (e.attributes & 0x10) ? 0775 : 0664;
    if (e.attributes & 0x01) mode &= 0555;
    return mode;
  }
  return kEntryMode;
}

Status confine(const Caller& caller, const std::vector<NewAsset>& assets) {
  for (const auto& a : assets) {
    if (auto st = may_read(caller, a.path); !st) return st;
  }
  return {};
}

// Accepts a name that stays a single component when joined to a folder. "." and ".." would name a
// folder, a separator would lead into another one, a NUL would cut the name short in a system
// call, and a colon in second place reads as a drive, as in "C:x".
bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return !(name.size() >= 2 && name[1] == ':');
}

// Replaces `target` with the bytes of the regular file `source`, in one step.
Status copy_replacing(const fs::path& source, const fs::path& target) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe. The type is
  // then checked on the open descriptor, so the file tested is the one that gets read, even if the
  // path changes meanwhile.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return fail_text(os_error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail_text(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail_text("not a regular file");
  auto staged = sessions::StagedFile::create(target.parent_path(), 0644);
  if (!staged) return std::unexpected(staged.error());
  // An error in the copy or the flush returns before replace(), so the target keeps its old
  // content.
  if (auto s = staged->copy_from(in.get()); !s) return s;
  if (auto s = staged->flush(); !s) return s;
  return staged->replace(target);
}

Status write_replacing(const fs::path& target, std::string_view bytes) {
  // A bare name such as "page.html" has an empty parent path, so the staged file goes into the
  // current folder.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto staged = sessions::StagedFile::create(dir, 0644);
  if (!staged) return std::unexpected(staged.error());
  if (auto s = staged->write_all(bytes); !s) return s;
  if (auto s = staged->flush(); !s) return s;
  return staged->replace(target);
}

}  // namespace

Result<NewAsset> NewAsset::from_json(const Json& v) {
  auto text = [](const Json& f) -> Result<std::string> {
    if (!f.is_string()) return fail_text("invalid type, expected a string");
    return f.get<std::string>();
  };
  NewAsset a;
  if (v.is_array()) {
    if (v.size() != 2) return fail("invalid length {}, expected struct NewAsset with 2 elements", v.size());
    auto name = text(v[0]);
    if (!name) return std::unexpected(name.error());
    auto path = text(v[1]);
    if (!path) return std::unexpected(path.error());
    return NewAsset{std::move(*name), std::move(*path)};
  }
  if (!v.is_object()) return fail_text("invalid type, expected struct NewAsset");
  // The name is looked up before the path, so an object with neither field reports `name`.
  for (auto [key, field] : {std::pair{"name", &a.name}, std::pair{"path", &a.path}}) {
    auto it = v.find(key);
    if (it == v.end()) return fail("missing field `{}`", key);
    auto t = text(*it);
    if (!t) return std::unexpected(t.error());
    *field = std::move(*t);
  }
  return a;
}

Result<std::string> update_kite_app_content(const Caller& caller, const std::string& kite_path,
                                            const std::string& updated_html, const std::vector<NewAsset>& new_assets) {
  if (auto st = may_rewrite_package(caller, kite_path); !st) return std::unexpected(st.error());
  if (auto st = confine(caller, new_assets); !st) return std::unexpected(st.error());
  std::error_code ec;
  (void)fs::status(kite_path, ec);
  // status() sets ec for a missing file and also for one it cannot examine; both get this answer.
  if (ec) return fail_text("目标 .kite 文件不存在");
  // Through a link the package itself is rewritten and the link stays.
  fs::path package = fs::canonical(kite_path, ec);
  if (ec) package = kite_path;
  auto zip = zip::Writer::edit(package);
  if (!zip) {
    return fail_text(with_cause(zip.error().kind == zip::Writer::OpenFailure::open ? "打开原 .kite 文件失败: "
                                                                                 : "解析原 .kite ZIP 失败: ",
                                zip.error().text));
  }
  const std::time_t now = zip::dos_time_of_utc(std::time(nullptr));
  std::set<std::string, std::less<>> replaced;
  for (const auto& a : new_assets) replaced.insert(std::string(kAssetsPrefix) + a.name);
  // Taken before the new entries are added, so the loop visits the old ones alone. It goes on
  // counting after remove(i), so a removal must not shift the later indices.
  const std::uint64_t old_entries = zip->size();
  for (std::uint64_t i = 0; i < old_entries; ++i) {
    auto e = zip->entry(i);
    if (!e) return fail_text(with_cause("读取 ZIP 索引失败: ", e.error()));
    // Dropping the old copies here leaves their names free for the adds below; a new picture
    // without an old namesake is simply added.
    if (e->name == kPageEntry || replaced.contains(e->name)) {
      if (auto st = zip->remove(i); !st) return fail_text(with_cause("读取 ZIP 索引失败: ", st.error()));
    } else if (auto st = zip->restamp(i, kept_mode(*e), now); !st) {
      return fail_text(with_cause("写入新 ZIP 头部失败: ", st.error()));
    }
  }
  if (auto st = zip->add_bytes(kPageEntry, updated_html, kEntryMode, now); !st) {
    return fail_text(with_cause("无法添加 index.html: ", st.error()));
  }
  for (const auto& a : new_assets) {
    const std::string name = std::string(kAssetsPrefix) + a.name;
    zip::Writer::FileTexts texts{"添加资源文件 " + name + " 失败: ", "打开新资源文件 " + a.path + " 失败: ",
                               "拷贝新资源文件 " + a.path + " 到 ZIP 失败: "};
    if (auto st = zip->add_file(name, a.path, std::move(texts), kEntryMode, now); !st) return std::unexpected(st.error());
  }
  if (auto done = zip->commit(); !done) {
    switch (done.error().kind) {
      case zip::Writer::CommitFailure::source: return fail_text(done.error().text);
      case zip::Writer::CommitFailure::temp_file: return fail_text(with_cause("创建临时 ZIP 文件失败: ", done.error().text));
      case zip::Writer::CommitFailure::rename: return fail_text(with_cause("覆盖原 .kite 文件失败: ", done.error().text));
      case zip::Writer::CommitFailure::other: break;
    }
    return fail_text(with_cause("完成 ZIP 打包失败: ", done.error().text));
  }
  return std::string("应用更新成功");
}

Result<std::string> write_applet_html(const Caller& caller, const std::string& path, const std::string& content,
                                      const std::vector<NewAsset>& new_assets) {
  if (auto st = may_write_page(caller, path); !st) return std::unexpected(st.error());
  if (auto st = confine(caller, new_assets); !st) return std::unexpected(st.error());
  const fs::path page(path);
  // The page is swapped in before the pictures are touched, so a later error concerns the pictures
  // and leaves the new page in place.
  if (auto st = write_replacing(page, content); !st) return fail_text(with_cause("写入 HTML 文件失败: ", st.error()));
  if (new_assets.empty()) return std::string("写入成功");
  if (!page.has_filename()) return fail_text("无法获取 HTML 文件所在目录");
  const fs::path assets = page.parent_path() / "assets";
  std::error_code ec;
  fs::create_directories(assets, ec);
  if (ec) return fail_text(with_cause("创建 assets 目录失败: ", os_error_text(ec)));
  for (const auto& a : new_assets) {
    if (!plain_file_name(a.name)) return fail("资源文件名不合法: {}", a.name);
    if (auto st = copy_replacing(a.path, assets / a.name); !st) {
      return fail("拷贝新资源文件 {} 到 assets 目录失败: {}", a.name, st.error());
    }
  }
  return std::string("写入成功");
}

}  // namespace orbitane::kite
