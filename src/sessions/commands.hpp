#pragma once
// Command bodies of the session store, chat files, user state and loft. Each takes its decoded
// arguments and answers JSON or the error text shown to the page.
//
// The synchronous bodies do file-system and SQLite work: run them on the blocking pool. The two
// initialisers are asynchronous: they work on `rt`'s blocking pool, wait between open attempts on
// the runtime's timer (no thread waits) and call `reply` exactly once, on a blocking-pool thread,
// unless the runtime shuts down first.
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

}  // namespace orbitane::sessions
