/*
 * Runs the hybrid search command over a tiny local model, a vector store and a session's SQLite
 * file, and checks the exact Markdown it returns. A query is embedded, matched against the
 * project's vectors, and the ids found are looked up in the session database to give the documents
 * part and the graph part. The setup loads the model before any test adds vectors, because adding
 * and searching both embed text through the same state.
 */
#include <gtest/gtest.h>

#include "kb/commands.hpp"
#include "model_fixture.hpp"
#include "session_fixture.hpp"

namespace orbitane::kb {
namespace {

namespace fs = std::filesystem;

class HybridSearchTest : public ::testing::Test, public test::ModelFixture {
 protected:
  // Bases are built before members, so manager() already has its temporary folders when this
  // initializer runs.
  KnowledgeBaseState state{manager()};
  fs::path db_file;

  void SetUp() override {
    ::unsetenv("HF_ENDPOINT");
    // With the model files in the local folder, the load below needs no hub; its empty id stands
    // for the configured model.
    fill_local();
    ASSERT_TRUE(state.embedding_manager->load_model(""));
    db_file = test::make_session(tmp / "root", "project-o'neil");
    ASSERT_TRUE(plugin_kb_init_project(state, "o'neil", (db_file.parent_path() / "data").string()));
  }

  // Each id is also the text that is embedded, so the vector of "c1" comes from the string "c1"
  // and not from the chunk's content in the database. The 32 is the tiny model's width and must
  // match the vectors.
  void add_vectors(const std::vector<std::string>& ids) {
    auto vectors = state.embedding_manager->embed_texts(ids);
    ASSERT_TRUE(vectors);
    auto r = state.vector_store->add_documents("o'neil", ids, ids, std::vector<std::string>(ids.size(), "{}"),
                                               *vectors, 32);
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(HybridSearchTest, BuildsTheDocumentsAndTheGraphPart) {
  {
    auto db = test::open_db(db_file);
    // Each row covers one case: c2 has no path, c3 no content, e2 a full description, e3 neither
    // type nor description, e4 an edge without a relation and one that points at e1 instead of
    // away from it.
    for (const char* s : {
             "INSERT INTO document_chunks (id, project_id, file_path, content) VALUES ('c1', 'o''neil', '/docs/a.txt', 'Alpha text')",
             "INSERT INTO document_chunks (id, project_id, file_path, content) VALUES ('c2', 'o''neil', NULL, 'Beta text')",
             "INSERT INTO document_chunks (id, project_id, file_path, content) VALUES ('c3', 'o''neil', '/docs/c.txt', NULL)",
             "INSERT INTO graph_nodes (id, project_id, name) VALUES ('e1', 'o''neil', 'Entity')",
             "INSERT INTO graph_nodes (id, project_id, name, type, description) VALUES ('e2', 'o''neil', 'Paris', 'City', 'capital')",
             "INSERT INTO graph_nodes (id, project_id, name) VALUES ('e3', 'o''neil', 'Blank')",
             "INSERT INTO graph_nodes (id, project_id, name) VALUES ('e4', 'o''neil', 'Elsewhere')",
             "INSERT INTO chunk_node_map VALUES ('c1', 'e1')",
             "INSERT INTO chunk_node_map VALUES ('c2', 'e1')",  // the entity is linked twice
             "INSERT INTO graph_edges (source_id, target_id, relation, project_id) VALUES ('e1', 'e2', 'located in', 'o''neil')",
             "INSERT INTO graph_edges (source_id, target_id, relation, project_id) VALUES ('e1', 'e3', 'relates', 'o''neil')",
             "INSERT INTO graph_edges (source_id, target_id, relation, project_id) VALUES ('e1', 'e4', NULL, 'o''neil')",
             "INSERT INTO graph_edges (source_id, target_id, relation, project_id) VALUES ('e4', 'e1', 'enters', 'o''neil')",
         })
      test::sql(db, s);
  }
  add_vectors({"c1", "c2", "c3", "e1"});  // a node's vector has no chunk row: it adds nothing
  auto r = plugin_kb_search_hybrid(state, "o'neil", db_file.string(), "Alpha");
  ASSERT_TRUE(r) << r.error();
  // c2's missing path becomes "Unknown" and c3 is left out. Of e1's edges only the outgoing ones
  // with a relation appear, each once although two chunks link to e1.
  EXPECT_EQ(r->get<std::string>(),
            "### 📄 相关文档片段 (Relevant Documents)\n\n"
            "> **Source: /docs/a.txt**\nAlpha text\n\n"
            "> **Source: Unknown**\nBeta text\n\n"
            "### 🕸️ 知识关联 (Knowledge Graph)\n\n"
            "- **[Current Context]** --located in--> **Paris** (City) : capital\n"
            "- **[Current Context]** --relates--> **Blank** () : \n");

  // Hits without any chunk row: the documents heading alone.
  auto only_nodes = build_hybrid_context(db_file.string(), {"e1", "zz"});
  ASSERT_TRUE(only_nodes);
  EXPECT_EQ(*only_nodes, "### 📄 相关文档片段 (Relevant Documents)\n\n");
}

// The order matters: with no vectors stored the search ends before it needs the database, so a
// missing file is no error until c1 is added.
TEST_F(HybridSearchTest, NothingFoundAndDatabasesThatAreNotThere) {
  fs::path missing = tmp / "missing.db";
  EXPECT_EQ(*plugin_kb_search_hybrid(state, "o'neil", missing.string(), "q"), Json("No relevant context found."));
  EXPECT_FALSE(fs::exists(missing));
  add_vectors({"c1"});
  auto r = plugin_kb_search_hybrid(state, "o'neil", missing.string(), "q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法打开会话数据库: unable to open database file");
  EXPECT_FALSE(fs::exists(missing));
  { auto blank = sqlite::Database::open(tmp / "blank.db"); }
  EXPECT_EQ(plugin_kb_search_hybrid(state, "o'neil", (tmp / "blank.db").string(), "q").error(),
            "no such table: document_chunks");
  EXPECT_EQ(plugin_kb_search_hybrid(state, "unknown", db_file.string(), "q").error(),
            "Knowledge base not initialized for project: unknown");
  // Shares the filled vector store but has a manager that never loaded a model, so embedding the
  // query is what fails.
  KnowledgeBaseState unloaded{manager(), state.vector_store};
  EXPECT_EQ(plugin_kb_search_hybrid(unloaded, "o'neil", db_file.string(), "q").error(), "Model not initialized");
}

}  // namespace
}  // namespace orbitane::kb
