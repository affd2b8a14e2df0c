// Removing a project's or a file's knowledge from the vector table and the session database.
#include "core/json.hpp"
#include "kb/commands.hpp"
#include "kb/session_db.hpp"
#include "kb/vector_filter.hpp"

namespace orbitane::kb {
namespace {

// Runs the two statements with the same parameters, each committing on its own.
Status run_both(std::string_view db_path, std::string_view first, std::string_view second,
                std::initializer_list<std::string_view> params) {
  // One connection serves both statements. No transaction spans them, so when the second statement
  // fails, the rows removed by the first stay removed and the caller gets the error.
  auto db = open_session_db(db_path);
  if (!db) return std::unexpected(db.error());
  for (std::string_view sql : {first, second}) {
    auto st = db->prepare(sql);
    if (!st) return std::unexpected(st.error());
    // Bind positions count from 1, hence the pre-increment: project and file path go to 1 and 2.
    // Both statements must therefore hold the same placeholders in the same order.
    int i = 0;
    for (std::string_view p : params)
      if (auto b = st->bind(++i, p); !b) return b;
    if (auto r = st->run(); !r) return r;
  }
  return {};
}

}  // namespace

// Serializing the path applies JSON escaping: a"b.md becomes "a\"b.md" with its outer quotes, nine
// characters, and the seven between them go into the pattern.
std::string file_filter(std::string_view file_path) {
  // The path as the metadata holds it: a JSON string, written the way every metadata text is.
  std::string json = to_compact(Json(std::string(file_path)));
  // A view into json, which must stay alive until the filter has been built.
  std::string_view inner = std::string_view(json).substr(1, json.size() - 2);
  // The quotes around the path pin both of its ends, so a.md matches neither docs/a.md nor
  // a.md.bak. The pattern has no space after the colon and so relies on compactly written
  // metadata.
  return "metadata LIKE " + filter_literal("%\"source\":\"" + escape_like(inner) + "\"%");
}

Status sql_delete_project(std::string_view db_path, std::string_view project_id) {
  return run_both(db_path, "DELETE FROM document_chunks WHERE project_id = ?",
                  "DELETE FROM graph_nodes WHERE project_id = ?", {project_id});
}

Status sql_delete_file(std::string_view db_path, std::string_view project_id, std::string_view file_path) {
  return run_both(db_path, "DELETE FROM document_chunks WHERE project_id = ? AND file_path = ?",
                  "DELETE FROM graph_nodes WHERE project_id = ? AND file_path = ?", {project_id, file_path});
}

Result<Json> plugin_kb_delete_by_project(KnowledgeBaseState& state, const std::string& project_id,
                                         const std::string& db_path) {
  // Checked before anything is removed, so a refused path leaves the vectors and the rows
  // untouched.
  if (auto ok = session_db_path_ok(db_path); !ok) return std::unexpected(ok.error());
  // The constant filter selects every document of the project. Vectors go first; if this fails,
  // the session database is not touched.
  if (auto d = state.vector_store->delete_documents(project_id, "true"); !d) return std::unexpected(d.error());
  state.vector_store->release_connection(project_id);
  if (auto s = sql_delete_project(db_path, project_id); !s) return std::unexpected(s.error());
  return Json(nullptr);
}

Result<Json> plugin_kb_delete_by_path(KnowledgeBaseState& state, const std::string& project_id,
                                      const std::string& db_path, const std::string& file_path) {
  if (auto ok = session_db_path_ok(db_path); !ok) return std::unexpected(ok.error());
  if (auto d = state.vector_store->delete_documents(project_id, file_filter(file_path)); !d)
    return std::unexpected(d.error());
  if (auto s = sql_delete_file(db_path, project_id, file_path); !s) return std::unexpected(s.error());
  return Json(nullptr);
}

}  // namespace orbitane::kb
