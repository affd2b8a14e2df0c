/*
 * Builds the ordered lists of places where a project's files may lie and picks its database from
 * them. Both candidate functions extend the folders from session_folders, so vectors and databases
 * are sought in the same folder order. The id goes into the paths as given, so project_id_refusal
 * must have passed it first. Only resolve_project_db_path looks at the disk.
 */
#include "gateway/project_paths.hpp"

#include "core/log.hpp"
#include "core/session_paths.hpp"
#include "core/utf8.hpp"

namespace orbitane::gateway {
namespace fs = std::filesystem;
namespace {

// The session folders that may be the project's, in order (the id is known to be a plain name).
std::vector<fs::path> session_folders(const fs::path& root, std::string_view id) {
  fs::path kb = root / std::string(paths::kKbDir) / std::string(id);
  if (paths::is_kb_id(id)) return {kb};
  fs::path chat = root / std::string(paths::kChatDir);
  return {chat / paths::chat_folder_name(id, true), chat / paths::chat_folder_name(id, false), kb};
}

}  // namespace

std::optional<std::string> project_id_refusal(std::string_view project_id) {
  // Two dots are refused anywhere, so "a..b" fails too.
  if (paths::holds_separator(project_id) || project_id.find("..") != std::string_view::npos) {
    return "project_id 无效：不能包含路径分隔符、NUL 或 \"..\"";
  }
  return std::nullopt;
}

std::vector<fs::path> vector_dir_candidates(const fs::path& root, std::string_view id) {
  auto out = session_folders(root, id);
  for (auto& p : out) p /= std::string(paths::kDataDir);
  return out;
}

std::vector<fs::path> session_db_candidates(const fs::path& root, std::string_view id) {
  std::vector<fs::path> out;
  // session_folders puts the knowledge-base folder last for both kinds of id, and the line after
  // the loop relies on that through out.back().
  for (auto& folder : session_folders(root, id)) out.push_back(folder / std::string(paths::kSessionDbName));
  // A knowledge-base folder may hold its database under the knowledge-base name.
  out.push_back(out.back().parent_path() / std::string(paths::kKnowledgeDbName));
  return out;
}

std::string debug_list(const std::vector<fs::path>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += log::quoted(utf8::lossy(list[i].string()));
  }
  return out + "]";
}

fs::path resolve_project_db_path(const fs::path& root, std::string_view id) {
  auto candidates = session_db_candidates(root, id);
  log::outf("[ChatServer] resolve_project_db_path 候选路径: {}", debug_list(candidates));
  for (auto& c : candidates) {
    std::error_code ec;
    // A candidate that cannot be examined is passed over like a missing one.
    if (fs::exists(c, ec)) {
      log::outf("[ChatServer] 找到数据库: {}", utf8::lossy(c.string()));
      return c;
    }
  }
  log::outf("[ChatServer] ⚠️ 未找到已存在的数据库，兜底使用: {}", utf8::lossy(candidates.front().string()));
  // The list is never empty, so front() is valid, but the path returned here may not exist.
  return candidates.front();
}

}  // namespace orbitane::gateway
