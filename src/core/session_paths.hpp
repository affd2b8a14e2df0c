#pragma once
// Where a session's files live below the data root. The session store, the knowledge base, the
// gateway and the package tools all find a session folder through these functions, so that every
// one of them forms the same names.
//
//   <root>/kb/<id>/               for an id beginning with "kb_"
//   <root>/chat/chat-<tail>/      for any other id (proj-<tail> for a project)
//     file/                       the user's files
//     data/                       the vector table
//     session.db | knowledgebase.db
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orbitane::paths {

inline constexpr std::string_view kChatDir = "chat";
inline constexpr std::string_view kKbDir = "kb";
inline constexpr std::string_view kFileDir = "file";
inline constexpr std::string_view kDataDir = "data";
inline constexpr std::string_view kSessionDbName = "session.db";
inline constexpr std::string_view kKnowledgeDbName = "knowledgebase.db";

// app_data_dir(kAppIdentifier) / kDataRootName. Not created.
std::filesystem::path default_data_root();

// The data root in force: `custom_root` unchanged when given (the empty text too, which makes every
// session path relative to the working folder), else default_data_root().
std::filesystem::path data_root(const std::optional<std::string>& custom_root);

// The last `max_bytes` bytes of `id`, or the whole id when it is no longer. A cut that would fall
// inside a multi-byte UTF-8 sequence moves forward to the next character, so the tail never begins
// with a continuation byte and is never longer than `max_bytes`. Never fails.
std::string_view id_tail(std::string_view id, std::size_t max_bytes);

// True for a knowledge-base id: one that begins with "kb_" (case-sensitive).
bool is_kb_id(std::string_view id);

// "proj-" (is_project) or "chat-" followed by id_tail(id, 6). Applies neither the "kb_" rule nor
// any check; use session_dir / chat_session_dir to build paths.
std::string chat_folder_name(std::string_view id, bool is_project);

// True when `name` holds "/", "\" or a NUL byte: as a path component it would not stay one folder
// (or file) name.
bool holds_separator(std::string_view name);

// The error for a session id whose folder or file name would hold a separator.
std::string invalid_session_id_text(std::string_view id);

// The session folder: root/kb/<id> for "kb_" ids, else root/chat/<chat_folder_name>. Fails with
// invalid_session_id_text when the folder name holds a separator, and with nul_in_path_text when
// the root holds a NUL. Touches nothing on disk.
Result<std::filesystem::path> session_dir(const std::filesystem::path& root, std::string_view id,
                                          bool is_project);

// root/chat/<chat_folder_name> whatever the id (attachments are always kept below chat). Same
// failure as session_dir.
Result<std::filesystem::path> chat_session_dir(const std::filesystem::path& root, std::string_view id,
                                               bool is_project);

// kKnowledgeDbName for "kb_" ids, else kSessionDbName.
std::string_view session_db_name(std::string_view id);

}  // namespace orbitane::paths
