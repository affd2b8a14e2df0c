// persist_chat_file, delete_chat_file and delete_chat_dir: the files of chat sessions.
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/session_paths.hpp"
#include "core/sqlite.hpp"
#include "sessions/commands.hpp"
#include "sessions/db_migration.hpp"
#include "sessions/managed_copy.hpp"
#include "sessions/session_owner.hpp"
#include "sessions/store_db.hpp"

namespace orbitane::sessions {
namespace fs = std::filesystem;
namespace {

bool metadata_readable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Result<Json> persist_chat_file(std::string_view session_id, bool is_project, std::string_view source_path,
                               const std::optional<std::string>& custom_root) {
  auto folder = paths::chat_session_dir(paths::data_root(custom_root), session_id, is_project);
  if (!folder) return std::unexpected(folder.error());
  const fs::path files = *folder / std::string(paths::kFileDir);
  if (auto s = ensure_dir(files); !s) return fail("Failed to create directory: {}", s.error());
  auto name = final_name(source_path);
  if (!name) return fail_text("Invalid filename");
  auto copy = copy_without_overwrite(fs::path(std::string(source_path)), files, "", *name);
  if (!copy) return fail("Copy failed: {}", copy.error());
  auto text = path_text(*copy);
  if (!text) return fail_text("Failed to convert path to string");
  return Json(*text);
}

Result<Json> delete_chat_file(std::string_view path) {
  const std::string p(path);
  if (!metadata_readable(p)) return Json("File already gone");
  // unlink, not remove: a folder is refused rather than removed when empty.
  if (::unlink(p.c_str()) != 0) return fail("Failed to delete: {}", std::strerror(errno));
  return Json("File deleted: " + p);
}

Result<Json> delete_chat_dir(std::string_view session_id, bool is_project,
                             const std::optional<std::string>& custom_root, const StoreSettings& settings) {
  auto folder = paths::session_dir(paths::data_root(custom_root), session_id, is_project);
  if (!folder) return std::unexpected(folder.error());
  if (!metadata_readable(*folder)) return Json("对话目录不存在，无需处理");

  // A folder shared with another session (same six-character tail) keeps that session's data: only
  // this session's rows go. An unreadable database tells nothing and does not stop the removal.
  fs::path db_file = session_db_file(*folder, paths::session_db_name(session_id));
  if (metadata_readable(db_file)) {
    if (auto db = sqlite::Database::open(db_file, store_connection(settings, sqlite::Access::read_write))) {
      if (other_recorded_session(*db, session_id)) {
        if (auto s = forget_session(*db, session_id); !s) return fail("无法删除对话目录: {}", s.error());
        return Json("对话目录由其他会话共用，已删除本会话的记录: " + folder->string());
      }
    }
  }

  std::error_code ec;
  fs::remove_all(*folder, ec);  // removes links themselves, never what they point to
  if (ec) return fail("无法删除对话目录: {}", ec.message());
  return Json("对话目录已删除: " + folder->string());
}

}  // namespace orbitane::sessions
