// A Markdown context for a prompt: the chunks nearest to a question and the graph relations that
// leave the entities linked to them.
#include "kb/commands.hpp"
#include "kb/session_db.hpp"

namespace orbitane::kb {
namespace {

constexpr std::size_t kHybridHits = 5;

// SQLite numbers its parameters from 1, so ids[0] goes to parameter 1. The statement must hold at
// least as many placeholders as there are ids.
Status bind_ids(sqlite::Statement& st, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (auto b = st.bind(static_cast<int>(i + 1), std::string_view(ids[i])); !b) return b;
  return {};
}

bool is_text(const sqlite::Statement& st, int i) { return st.column_type(i) == sqlite::Type::text; }
bool is_null(const sqlite::Statement& st, int i) { return st.column_type(i) == sqlite::Type::null; }

// Steps through the rows, handing each to `row`; a step error ends the rows without failing.
template <class Row>
void each_row(sqlite::Statement& st, Row row) {
  for (;;) {
    auto more = st.step();
    if (!more || !*more) return;
    row();
  }
}

}  // namespace

// Builds the text with two queries over the same chunk ids: first the chunks themselves, then the
// relations of the entities mapped to them. A failure to open, prepare or bind is returned as an
// error, while a step error only shortens the section being read.
Result<std::string> build_hybrid_context(std::string_view db_path, const std::vector<std::string>& ids) {
  auto db = open_session_db(db_path);
  if (!db) return std::unexpected(db.error());
  std::string marks;
  // One placeholder per id, so three ids give "?,?,?". The ids are bound and never become part of
  // the SQL text; both queries reuse this list.
  for (std::size_t i = 0; i < ids.size(); ++i) marks += i ? ",?" : "?";

  std::string out = "### 📄 相关文档片段 (Relevant Documents)\n\n";
  auto docs = db->prepare("SELECT content, file_path, metadata FROM document_chunks WHERE id IN (" + marks + ")");
  if (!docs) return std::unexpected(docs.error());
  if (auto b = bind_ids(*docs, ids); !b) return std::unexpected(b.error());
  each_row(*docs, [&] {
    const auto& st = *docs;
    // Content must be text, while path and metadata may also be NULL. A row with another type in
    // any of the three is skipped and the rows after it are still read. Metadata is selected for
    // this check alone and is not printed.
    if (!is_text(st, 0) || !(is_text(st, 1) || is_null(st, 1)) || !(is_text(st, 2) || is_null(st, 2))) return;
    std::string source = is_null(st, 1) ? "Unknown" : st.column_text(1);
    out += fmt::format("> **Source: {}**\n{}\n\n", source, st.column_text(0));
  });

  // Edges are followed from source to target only, so a relation pointing at a linked entity is
  // not listed. DISTINCT folds the repeats that arise when several of the chunks map to the same
  // entity.
  auto graph = db->prepare(
      "SELECT DISTINCT e.relation, t.name, t.description, t.type \n"
      "             FROM chunk_node_map m \n"
      "             JOIN graph_edges e ON m.node_id = e.source_id \n"
      "             JOIN graph_nodes t ON e.target_id = t.id \n"
      "             WHERE m.chunk_id IN (" + marks + ")");
  if (!graph) return std::unexpected(graph.error());
  if (auto b = bind_ids(*graph, ids); !b) return std::unexpected(b.error());
  bool heading = false;
  each_row(*graph, [&] {
    const auto& st = *graph;
    if (!is_text(st, 0) || !is_text(st, 1)) return;
    if (!(is_text(st, 2) || is_null(st, 2)) || !(is_text(st, 3) || is_null(st, 3))) return;
    // The heading waits for the first row that passes the checks, so a context without relations
    // has no empty graph section.
    if (!heading) {
      out += "### 🕸️ 知识关联 (Knowledge Graph)\n\n";
      heading = true;
    }
    out += fmt::format("- **[Current Context]** --{}--> **{}** ({}) : {}\n", st.column_text(0), st.column_text(1),
                       st.column_text(3), st.column_text(2));
  });
  return out;
}

// Embeds the question, takes up to kHybridHits nearest chunk ids from the project's vectors, then
// reads their text from the database at db_path. The first failing step ends the call with its
// error.
Result<Json> plugin_kb_search_hybrid(KnowledgeBaseState& state, const std::string& project_id,
                                     const std::string& db_path, const std::string& query) {
  auto vector = state.embedding_manager->embed_text(query);
  if (!vector) return std::unexpected(vector.error());
  auto hits = state.vector_store->vector_search_ids(project_id, *vector, kHybridHits);
  if (!hits) return std::unexpected(hits.error());
  // No hits is a normal answer, given as a sentence, and the database is not opened.
  if (hits->empty()) return Json("No relevant context found.");
  std::vector<std::string> ids;
  for (const auto& h : *hits) ids.push_back(h.id);
  auto text = build_hybrid_context(db_path, ids);
  if (!text) return std::unexpected(text.error());
  return Json(*text);
}

}  // namespace orbitane::kb
