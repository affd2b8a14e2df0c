// create_desktop_kite_app: the package writer.
#include <ctime>

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/session_paths.hpp"
#include "core/zip_writer.hpp"
#include "kite/database_files.hpp"
#include "kite/package_format.hpp"
#include "kite/package_walk.hpp"
#include "kite/packages.hpp"
#include "kite/work_folder.hpp"

namespace orbitane::kite {
namespace fs = std::filesystem;
namespace {

// Refuses the request at the first source the caller may not use: the assets folder, then the
// project. A request that names neither passes.
Status check_caller(const Caller& caller, const PackRequest& r) {
  if (r.assets_dir) {
    if (auto st = may_read(caller, *r.assets_dir); !st) return st;
  }
  if (r.project_id) return may_pack_project(caller, *r.project_id, r.custom_root);
  return {};
}

// The session folder of the project: its project folder, else its chat folder.
Result<fs::path> project_folder(const fs::path& root, const std::string& id) {
  // An id that session_dir() refuses is an error, while a project folder that is missing or cannot
  // be examined leads on to the chat folder. That last path is not tested here, so the caller must
  // check that it exists.
  auto dir = paths::session_dir(root, id, true);
  if (!dir) return dir;
  std::error_code ec;
  if (fs::exists(*dir, ec)) return dir;
  return paths::session_dir(root, id, false);
}

// Adds whole folders to the Writer of create_desktop_kite_app. It holds references, so the Writer
// and the Places must outlive it, and it must itself live until commit() has run, because work_
// owns the folder with the database snapshots.
class Packer {
 public:
  Packer(const Places& places, zip::Writer& zip, std::time_t now) : places_(places), zip_(zip), now_(now) {}

  Status assets(const fs::path& dir) {
    if (auto st = zip_.add_folder(kAssetsPrefix, kEntryMode, now_); !st) {
      return fail_text(with_cause("无法添加 assets 目录: ", st.error()));
    }
    log::outf("[Packer] 准备打包临时资源目录: {}", log::quoted(dir.string()));
    // The callback returns nothing that could stop the walk, so the first failure is kept here and
    // later entries are skipped. Testing it first also keeps a later success from overwriting the
    // error.
    Status result;
    walk_folder(dir, [&](const fs::directory_entry& e, const std::string& rel) {
      std::error_code ec;
      // Subfolders get no entry of their own here; they show only in the names of their files, as
      // in "img/a.png" after the prefix.
      if (!result || !e.is_regular_file(ec)) return;
      const std::string name = std::string(kAssetsPrefix) + rel;
      const std::string file = e.path().string();
      zip::Writer::FileTexts texts{"添加文件 " + name + " 失败: ", "打开文件 " + file + " 失败: ",
                                 "拷贝文件 " + file + " 到 ZIP 失败: "};
      result = zip_.add_file(name, e.path(), std::move(texts), kEntryMode, now_);
      if (result) log::outf("[Packer] 成功打包资源文件: {}", log::quoted(name));
    });
    return result;
  }

  Status knowledge(const fs::path& dir) {
    log::outf("[Packer] 打包知识库目录: {}", log::quoted(dir.string()));
    // The slash limits the match to what lies inside that folder, so a sibling whose name merely
    // starts the same is still packed.
    const std::string user_files = std::string(paths::kFileDir) + "/";
    Status result;
    walk_folder(dir, [&](const fs::directory_entry& e, const std::string& rel) {
      if (!result) return;
      const std::string name = std::string(kDataPrefix) + rel;
      std::error_code ec;
      // Folders are handled before the user-file test, so a folder below kFileDir still gets an
      // entry while its files stay out.
      if (e.is_directory(ec)) {
        result = zip_.add_folder(name, kEntryMode, now_);
        return;
      }
      if (!e.is_regular_file(ec) || rel.starts_with(user_files)) return;
      result = add_data_file(e.path(), name);
    });
    return result;
  }

 private:
  // A database goes in as a snapshot, without its log and shared-memory files; anything else as
  // it is.
  Status add_data_file(const fs::path& file, const std::string& name) {
    if (is_database_companion(file)) return {};
    fs::path source = file;
    if (is_database_file(file)) {
      // Made at the first database, so a project without one needs no temporary folder. The stale
      // folders are cleared once per package, before the new one is made under the same prefix.
      if (!work_) {
        remove_stale_work_folders(places_.temp, kPackPrefix);
        auto w = WorkFolder::make(places_.temp, kPackPrefix);
        if (!w) return std::unexpected(w.error());
        work_.emplace(std::move(*w));
      }
      // Numbers keep equal file names from different subfolders apart: the first database becomes
      // snapshot 1 and its namesake elsewhere snapshot 2, while the archive entry keeps the
      // original name.
      source = work_->path() / std::to_string(++snapshots_);
      if (auto st = snapshot_database(file, source); !st) return fail("{}: {}", file.string(), st.error());
    }
    return zip_.add_file(name, source, {}, kEntryMode, now_);
  }

  const Places& places_;
  zip::Writer& zip_;
  std::time_t now_;
  std::optional<WorkFolder> work_;  // holds the snapshots until the archive is written
  unsigned snapshots_ = 0;

 public:
  // Keeps the snapshots for commit(), which reads them.
  std::optional<WorkFolder>& work() { return work_; }
};

}  // namespace

Result<std::string> create_desktop_kite_app(const Places& places, const kb::KnowledgeBaseState& kb,
                                            const Caller& caller, const PackRequest& r) {
  if (auto st = check_caller(caller, r); !st) return std::unexpected(st.error());
  if (!places.desktop) return fail_text(std::string(kNoDesktopText));
  const fs::path package = *places.desktop / (sanitize_file_name(r.app_name) + ".kite");
  // A fresh account may have no desktop folder yet.
  std::error_code ec;
  fs::create_directories(*places.desktop, ec);
  if (ec) return fail_text(with_cause("创建 .kite 文件失败: ", os_error_text(ec)));
  auto zip = zip::Writer::create(package);
  if (!zip) return fail_text(with_cause("创建 .kite 文件失败: ", zip.error()));
  const std::time_t now = zip::dos_time_of_utc(std::time(nullptr));
  Packer packer(places, *zip, now);

  if (auto st = zip->add_bytes(kManifestEntry, r.config_json, kEntryMode, now); !st) {
    return fail_text(with_cause("无法添加 manifest.json: ", st.error()));
  }
  if (r.html_content) {
    if (auto st = zip->add_bytes(kPageEntry, *r.html_content, kEntryMode, now); !st) {
      return fail_text(with_cause("无法添加 index.html: ", st.error()));
    }
  }
  // A path that is not a folder, or cannot be examined, is passed over and the package is made
  // without assets.
  if (r.assets_dir && fs::is_directory(*r.assets_dir, ec)) {
    if (auto st = packer.assets(*r.assets_dir); !st) return std::unexpected(st.error());
  }
  if (r.project_id) {
    // Must come before the environment record, which dereferences the manager for its dimension.
    if (!kb.embedding_manager) return fail_text("the knowledge base is not ready");
    if (auto st = zip->add_bytes(kEnvEntry, environment_record(kb.embedding_manager->model_dimension()), kEntryMode, now);
        !st) {
      return std::unexpected(st.error());
    }
    const fs::path root = paths::data_root(r.custom_root);
    log::outf("[Packer] 使用数据根目录: {}", log::quoted(root.string()));
    auto folder = project_folder(root, *r.project_id);
    if (!folder) return std::unexpected(folder.error());
    // A project with no folder still gets the environment record, just no data entries.
    if (fs::is_directory(*folder, ec)) {
      if (auto st = packer.knowledge(*folder); !st) return std::unexpected(st.error());
    }
  }
  if (auto done = zip->commit(); !done) {
    switch (done.error().kind) {
      // A source failure is passed on as it stands; the other kinds get a prefix here.
      case zip::Writer::CommitFailure::source: return fail_text(done.error().text);
      case zip::Writer::CommitFailure::temp_file:
      case zip::Writer::CommitFailure::rename: return fail_text(with_cause("创建 .kite 文件失败: ", done.error().text));
      case zip::Writer::CommitFailure::other: break;
    }
    return fail_text(with_cause("完成 ZIP 打包失败: ", done.error().text));
  }
  return "独立应用已创建: " + package.string();
}

}  // namespace orbitane::kite
