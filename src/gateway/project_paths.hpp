#pragma once
// Where the gateway looks for a project's data below the data root in force. A project id names
// folders, so one that could leave them ("..", a separator, a NUL) is refused before any path is
// built.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbitane::gateway {

// The refusal (answered with 400) of an id that would not stay one folder name, or none.
std::optional<std::string> project_id_refusal(std::string_view project_id);

// The `data` folders that may hold the project's vector table, in the order they are tried: for a
// "kb_" id root/kb/<id>/data; for any other root/chat/proj-<tail>/data, root/chat/chat-<tail>/data,
// root/kb/<id>/data.
std::vector<std::filesystem::path> vector_dir_candidates(const std::filesystem::path& root, std::string_view id);

// The session databases that may belong to the project, in the order they are tried: for a "kb_"
// id root/kb/<id>/session.db, then knowledgebase.db there; for any other
// root/chat/proj-<tail>/session.db, root/chat/chat-<tail>/session.db, root/kb/<id>/session.db,
// root/kb/<id>/knowledgebase.db.
std::vector<std::filesystem::path> session_db_candidates(const std::filesystem::path& root, std::string_view id);

// The first candidate that exists, else the first candidate; logs the candidates and the choice.
std::filesystem::path resolve_project_db_path(const std::filesystem::path& root, std::string_view id);

// A list of paths as a debug form shows it: ["a", "b\\c"].
std::string debug_list(const std::vector<std::filesystem::path>& paths);

}  // namespace orbitane::gateway
