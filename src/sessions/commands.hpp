#pragma once
// Command bodies of the session store, chat files, user state and loft. Each takes its decoded
// arguments and answers JSON or the error text shown to the page.
//
// The synchronous bodies do file-system and SQLite work: run them on the blocking pool. The two
// initialisers are asynchronous: they work on `rt`'s blocking pool, wait between open attempts on
// the runtime's timer (no thread waits) and call `reply` exactly once, on a blocking-pool thread,
// unless the runtime shuts down first.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sessions/store_settings.hpp"
#include "sessions/user_state.hpp"

namespace orbitane::sessions {

using Reply = std::function<void(Result<Json>)>;

// --- session folders and databases -------------------------------------------------------------

// init_chat_dir {sessionId, isProject, customRoot?}: makes the session's folders and database
// (migrating an older database file) and answers the database path. Ids that end in the same six
// characters share the folder and its database. A database of an older version whose messages
// were never indexed gets the full-text index built in the same call.
void init_chat_dir(Runtime& rt, std::string session_id, bool is_project,
                   std::optional<std::string> custom_root, Reply reply, StoreSettings settings = {});

// get_chat_kb_dir {sessionId, isProject, customRoot?}: the session's `data` folder; touches nothing.
Result<Json> get_chat_kb_dir(std::string_view session_id, bool is_project,
                             const std::optional<std::string>& custom_root);

// --- chat files and message search --------------------------------------------------------------

// persist_chat_file {sessionId, isProject, sourcePath, customRoot?}: copies the file into the
// session's `file` folder under a name no file has yet; answers the copy's path.
Result<Json> persist_chat_file(std::string_view session_id, bool is_project, std::string_view source_path,
                               const std::optional<std::string>& custom_root);

// delete_chat_file {path}: "File already gone" or "File deleted: <path>".
Result<Json> delete_chat_file(std::string_view path);

// delete_chat_dir {sessionId, isProject, customRoot?}: removes the session folder (links in it are
// removed, not followed). When its database records another session (ids ending alike share a
// folder), only this session's messages and chat_sessions row are deleted, and the folder with its
// files stays for the other: "对话目录由其他会话共用，已删除本会话的记录: <folder>".
Result<Json> delete_chat_dir(std::string_view session_id, bool is_project,
                             const std::optional<std::string>& custom_root, const StoreSettings& settings = {});

// search_chat_messages {dbPath, query}: at most 50 messages matching `query` as a prefix search,
// newest first. Never creates a database.
Result<Json> search_chat_messages(std::string_view db_path, std::string_view query,
                                  const StoreSettings& settings = {});

// --- user state -----------------------------------------------------------------------------------

// plugin_user_get_state {}: the stored record or null.
Result<Json> plugin_user_get_state(const UserInfoState& state);
// plugin_user_update_state {userInfo}: stores the record, emits "user-data-refreshed"; null.
Result<Json> plugin_user_update_state(UserInfoState& state, EventEmitter& events, const Json& user_info);
// plugin_user_clear_state {}: empties the store, emits "user-logged-out"; null.
Result<Json> plugin_user_clear_state(UserInfoState& state, EventEmitter& events);

// --- loft -------------------------------------------------------------------------------------------

// init_loft_dir {sessionId, customRoot?}: makes the loft folders and loft.db; answers its path.
// `session_id` is not used: every session shares the one store.
void init_loft_dir(Runtime& rt, std::string session_id, std::optional<std::string> custom_root, Reply reply,
                   StoreSettings settings = {});

// persist_loft_file {sessionId, sourcePath, customRoot?}: copies the file into loft/files under the
// session's prefix; answers the copy's path.
Result<Json> persist_loft_file(std::string_view session_id, std::string_view source_path,
                               const std::optional<std::string>& custom_root);

// delete_loft_dir {sessionId, customRoot?}: removes the session's files from loft/files; answers
// "已清理 N 个会话关联文件".
Result<Json> delete_loft_dir(std::string_view session_id, const std::optional<std::string>& custom_root);

// check_path_exists {path}: true when the path (links followed) exists.
Result<Json> check_path_exists(std::string_view path);

// get_dir_size {path}: total bytes of the files below the folder; 0 for a missing path or a file.
Result<Json> get_dir_size(std::string_view path);

// --- project resources ----------------------------------------------------------------------------
// The project name (`projectFolderName`, "common" when absent) is one folder name: a name holding
// "/", "\\", ".." or a drive designator is refused with "projectFolderName 非法" before anything is
// made. Copies never replace a file (numbered names, as for chat files).

// import_resource {sourcePath, customRoot?, resourceType, projectFolderName?}: copies the file into
// the project's resource folder; answers the copy's path.
Result<Json> import_resource(std::string_view source_path, const std::optional<std::string>& custom_root,
                             std::string_view resource_type, const std::optional<std::string>& project_folder_name);

// import_embedded_resource {contentBase64, fileName, customRoot?, resourceType, projectFolderName?}:
// writes the strictly decoded Base64 content under the last component of fileName; answers its path.
Result<Json> import_embedded_resource(std::string_view content_base64, std::string_view file_name,
                                      const std::optional<std::string>& custom_root, std::string_view resource_type,
                                      const std::optional<std::string>& project_folder_name);

// delete_resource {filePath}: deletes that one file; "File deleted: <path>".
Result<Json> delete_resource(std::string_view file_path);

// delete_project_folder {customRoot?, projectFolderName}: removes flows/<name> (links inside are
// removed, not followed); "Folder deleted: <path>" or, a success too, "Folder not found: <path>".
Result<Json> delete_project_folder(const std::optional<std::string>& custom_root,
                                   std::string_view project_folder_name);

// --- file commands ---------------------------------------------------------------------------------
// Paths are used as passed (only fs_exists and fs_search expand a leading "~"); a failure of the
// system is answered as its message and number, e.g. "No such file or directory (os error 2)".

// fs_crud_read {path}: the whole file as text, the first reading that fits: UTF-8 (a mark
// dropped), UTF-16LE after its mark, the decoder its mark names (UTF-16BE...) or GB18030 without
// one, else UTF-8 with each malformed sequence replaced by U+FFFD.
Result<Json> fs_crud_read(std::string_view path);
// The decoding of fs_crud_read.
std::string decode_text_file(std::string_view bytes);

// fs_crud_write {path, content}: the file holds exactly the UTF-8 bytes of `content` (no mark, line
// ends unchanged); the folder must exist. A regular file is replaced whole in one step, so a crash
// leaves the old content or the new; null.
Result<Json> fs_crud_write(std::string_view path, std::string_view content);

// fs_crud_delete {path}: a folder with everything in it, else the one entry (a link to a folder
// is removed itself, never what it points to); null.
Result<Json> fs_crud_delete(std::string_view path);

// fs_exists {path}: whether the path's metadata can be read, links followed.
Result<Json> fs_exists(std::string_view path);

// fs_search {directory, pattern?, maxDepth?}: at most 200 FsSearchEntry records {path, name, size,
// is_dir}, keys in that order; never fails.
Result<OrderedJson> fs_search(std::string_view directory, const std::optional<std::string>& pattern,
                              std::optional<std::uint64_t> max_depth);

// resolve_file_path {path}: the target of a shortcut (".lnk", any letter case) or of a desktop
// launcher (".desktop": the program its Exec line starts); `path` unchanged for anything else, or
// when the target cannot be read from the file.
Result<Json> resolve_file_path(std::string_view path);

}  // namespace orbitane::sessions
