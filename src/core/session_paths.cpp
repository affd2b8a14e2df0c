/*
 * Maps a session id to its folder under a data root and to its database file name. Ids starting
 * with "kb_" keep their whole text as the folder name, while others get a prefix and a short tail;
 * both then pass the same check before being joined to the root.
 */
#include "core/session_paths.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"

namespace orbitane::paths {
namespace fs = std::filesystem;

fs::path default_data_root() { return app_data_dir(kAppIdentifier) / std::string(kDataRootName); }

fs::path data_root(const std::optional<std::string>& custom_root) {
  if (custom_root) return fs::path(*custom_root);
  return default_data_root();
}

// The cut moves forward past UTF-8 continuation bytes, so the tail never starts inside a character
// and may be shorter than max_bytes: "ab€cdef" cut to 6 gives "cdef". The view points into id's
// storage.
std::string_view id_tail(std::string_view id, std::size_t max_bytes) {
  if (id.size() <= max_bytes) return id;
  std::size_t start = id.size() - max_bytes;
  while (start < id.size() && (static_cast<unsigned char>(id[start]) & 0xC0) == 0x80) ++start;
  return id.substr(start);
}

bool is_kb_id(std::string_view id) { return id.starts_with("kb_"); }

std::string chat_folder_name(std::string_view id, bool is_project) {
  std::string name = is_project ? "proj-" : "chat-";
  name += id_tail(id, 6);
  return name;
}

bool holds_separator(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

std::string invalid_session_id_text(std::string_view id) {
  return fmt::format("Invalid session id \"{}\": its folder name would contain a path separator", id);
}

namespace {

// The id serves only the error text; the name is what gets checked.
Result<fs::path> below(const fs::path& root, std::string_view parent, std::string_view id, std::string name) {
  // A root from a page ("customRoot") cut short at a NUL would name another folder.
  if (root.native().find('\0') != std::string::npos) return fail_text(nul_in_path_text(root.native()));
  if (holds_separator(name)) return fail_text(invalid_session_id_text(id));
  return root / std::string(parent) / name;
}

}  // namespace

Result<fs::path> session_dir(const fs::path& root, std::string_view id, bool is_project) {
  if (is_kb_id(id)) return below(root, kKbDir, id, std::string(id));
  return below(root, kChatDir, id, chat_folder_name(id, is_project));
}

// Skips the "kb_" test, so "kb_123456" gives "chat-123456" here.
Result<fs::path> chat_session_dir(const fs::path& root, std::string_view id, bool is_project) {
  return below(root, kChatDir, id, chat_folder_name(id, is_project));
}

std::string_view session_db_name(std::string_view id) {
  return is_kb_id(id) ? kKnowledgeDbName : kSessionDbName;
}

}  // namespace orbitane::paths
