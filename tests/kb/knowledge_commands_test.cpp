// The commands that open, search and delete a project's knowledge, on a real session database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kb/commands.hpp"
#include "model_fixture.hpp"
#include "session_fixture.hpp"
#include "vector_fixture.hpp"

namespace orbitane::kb {
namespace {

namespace fs = std::filesystem;

// Starts with no project registered and no model loaded; each test does both in the order it wants
// to check.
class KnowledgeCommandsTest : public ::testing::Test, public test::ModelFixture {
 protected:
  void SetUp() override { ::unsetenv("HF_ENDPOINT"); }
  KnowledgeBaseState state{manager()};
  fs::path root = tmp / "root";

  VectorConnection conn(const std::string& project) { return *state.vector_store->get_connection(project); }
  // The vector column is the fifth field, index 4, and its fixed list size is the width of the
  // vectors the table accepts. The project must be registered, as conn() dereferences the lookup
  // unchecked.
  std::int32_t table_width(const std::string& project) {
    return conn(project)->open_table("knowledge_base")->schema()->fields[4].type.list_size;
  }
  // Rows whose vectors are the model's embeddings of their texts.
  void ingest(const std::string& project, const std::vector<std::string>& texts,
              const std::vector<std::string>& metadata) {
    // A failed ASSERT here leaves only this helper, and the calling test runs on.
    auto vectors = state.embedding_manager->embed_texts(texts);
    ASSERT_TRUE(vectors) << vectors.error();
    std::vector<std::string> ids;
    // Numbering restarts at 0 on each call, so two calls for project "P" both use "P-0". The tests
    // below rely on the store keeping both rows instead of replacing the first.
    for (std::size_t i = 0; i < texts.size(); ++i) ids.push_back(project + "-" + std::to_string(i));
    // 32 is the width of the fixture model's vectors, so the project's table must already have
    // that width.
    auto r = state.vector_store->add_documents(project, ids, texts, metadata, *vectors, 32);
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(KnowledgeCommandsTest, InitProjectAndModelGiveTheTableTheModelsWidth) {
  auto init = plugin_kb_init_project(state, "p", (tmp / "p" / "data").string());
  ASSERT_TRUE(init) << init.error();
  EXPECT_TRUE(init->is_null());
  EXPECT_EQ(table_width("p"), 512);  // no model yet: the configured id's width
  EXPECT_EQ((*plugin_kb_get_status(state, "p"))["store_initialized"], true);

  fill_local();
  auto loaded = plugin_kb_init_model(state, "p", "");
  ASSERT_TRUE(loaded) << loaded.error();
  // The id is echoed as given, so an empty one leaves two spaces in the message.
  EXPECT_EQ(*loaded, Json("Model  initialized with dimension 32"));
  // Loading a model remakes the width of a table that was created before it, here from 512 to 32.
  EXPECT_EQ(table_width("p"), 32);

  // The missing project makes the command fail, but the model stays loaded.
  auto unregistered = plugin_kb_init_model(state, "elsewhere", "");
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error(), "Knowledge base not initialized for project: elsewhere");
  EXPECT_TRUE(state.embedding_manager->is_model_loaded());
}

TEST_F(KnowledgeCommandsTest, QueryAnswersTextsWithTheirDistancesNearestFirst) {
  // Both the model and the project are missing here, and the model is the one reported, so it is
  // checked first.
  auto none = plugin_kb_query(state, "hello", 3, "not registered either");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Model not initialized");

  fill_local();
  // Loads the model, then finds the project not registered yet.
  EXPECT_EQ(plugin_kb_init_model(state, "global", "").error(), "Knowledge base not initialized for project: global");
  ASSERT_TRUE(plugin_kb_init_project(state, "global", (tmp / "g").string()));
  // A registered project with an empty table answers an empty array, not an error.
  EXPECT_EQ(*plugin_kb_query(state, "hello", 3, "global"), Json::array());

  const std::vector<std::string> texts = {"hello world", "中文 cafe!", "unwanted running", "你好，世界", "x",
                                          "foobar",      "the a is",   "hello",            "world",      "ü e"};
  ingest("global", texts, std::vector<std::string>(texts.size(), "{}"));
  auto three = plugin_kb_query(state, "hello world", 3, "global");
  ASSERT_TRUE(three) << three.error();
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0][0], "hello world");
  // Starts below any distance, so the first hit passes; equal neighbours pass too, as the order
  // only has to be non-decreasing.
  float previous = -1;
  for (const auto& hit : *three) {
    ASSERT_TRUE(hit.is_array() && hit.size() == 2 && hit[0].is_string() && hit[1].is_number()) << hit.dump();
    float d = hit[1].get<float>();
    EXPECT_GE(d, previous);
    previous = d;
    // Written as the shortest text of the float itself.
    EXPECT_EQ(hit[1].dump(), format_f32(d));
  }

  ASSERT_TRUE(plugin_kb_init_project(state, "pair", (tmp / "pair").string()));
  ingest("pair", {"hello", "world"}, {"{}", "{}"});
  // The limit is an upper bound: asking for 5 of 2 rows gives 2.
  EXPECT_EQ(plugin_kb_query(state, "hello", 5, "pair")->size(), 2u);
}

// A session database holding two files of project P and one of project Q, each with a chunk, a
// node, an edge to a shared node and a chunk link; and P's vector rows for the same files.
class DeletionTest : public KnowledgeCommandsTest {
 protected:
  fs::path db_file;
  // The names differ only where one has "_". In a LIKE pattern an unescaped "_" matches any single
  // character, so deleting the first file would take the second along. The backslashes also have
  // to survive JSON escaping.
  std::vector<std::string> files = {R"(C:\docs\a_b.txt)", R"(C:\docs\axb.txt)"};

  void SetUp() override {
    // This override replaces the base one, so it has to be called by hand.
    KnowledgeCommandsTest::SetUp();
    db_file = test::make_session(root, "project-123456");
    fill_local();
    // The model is loaded before the project is registered, so that the table is ready for the
    // 32-wide vectors that add_file stores.
    ASSERT_TRUE(state.embedding_manager->load_model(""));
    fs::path data = db_file.parent_path() / "data";
    ASSERT_TRUE(plugin_kb_init_project(state, "P", data.string()));
    auto db = test::open_db(db_file);
    // Goes in before the files, because their edges and chunk links all refer to this node.
    test::sql(db, "INSERT INTO graph_nodes (id, project_id, name) VALUES ('shared', 'P', 'Shared')");
    add_file(db, "P", files[0], "1");
    add_file(db, "P", files[1], "2");
    // Q has the same path as P's first file, so a deletion that ignored the project would show.
    add_file(db, "Q", files[0], "3");
  }

  void add_file(sqlite::Database& db, const std::string& project, const std::string& file, const std::string& n) {
    auto ins = [&](const std::string& sql, std::vector<std::string> values) {
      auto st = db.prepare(sql);
      ASSERT_TRUE(st) << st.error();
      // SQLite numbers its parameters from 1. The bound views point into values, which lives until
      // the statement has run.
      for (std::size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(st->bind(static_cast<int>(i + 1), std::string_view(values[i])));
      ASSERT_TRUE(st->run());
    };
    ins("INSERT INTO document_chunks (id, project_id, file_path, content) VALUES (?, ?, ?, 'c')", {"chunk" + n, project, file});
    ins("INSERT INTO graph_nodes (id, project_id, name, file_path) VALUES (?, ?, 'N', ?)", {"node" + n, project, file});
    ins("INSERT INTO graph_edges (source_id, target_id, relation, project_id) VALUES (?, 'shared', 'r', ?)", {"node" + n, project});
    ins("INSERT INTO chunk_node_map (chunk_id, node_id) VALUES (?, 'shared')", {"chunk" + n});
    // Only P gets vector rows. The metadata is written as compact JSON because file_filter looks
    // for "source":"..." without spaces.
    if (project == "P") ingest("P", {"text of " + file}, {to_compact(Json{{"source", file}})});
  }

  // Opens the database anew for each count, so it reads what the commands committed and not the
  // state of a connection left open.
  std::int64_t rows(const std::string& query) {
    auto db = test::open_db(db_file);
    return test::count(db, query);
  }
  std::vector<std::string> vector_texts() {
    auto db = VectorDatabase::connect(db_file.parent_path() / "data");  // a connection of its own
    auto all = test::all_rows(*db);
    return all.column("text")->text;
  }
};

TEST_F(DeletionTest, ByProjectEmptiesTheTableReleasesAndCascades) {
  auto r = plugin_kb_delete_by_project(state, "P", db_file.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_THAT(vector_texts(), ::testing::IsEmpty());
  EXPECT_EQ(rows("SELECT count(*) FROM document_chunks WHERE project_id = 'P'"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM graph_nodes WHERE project_id = 'P'"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM graph_edges"), 0);  // Q's edge pointed at P's shared node
  // Q's chunk link goes as well, since it names the same shared node, while Q's chunk itself
  // stays.
  EXPECT_EQ(rows("SELECT count(*) FROM chunk_node_map"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM document_chunks WHERE project_id = 'Q'"), 1);
  // The project's connection was released with its rows, so it must be registered again before
  // further use.
  EXPECT_EQ(plugin_kb_query(state, "x", 3, "P").error(), "Knowledge base not initialized for project: P");

  auto again = plugin_kb_delete_by_project(state, "P", db_file.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Knowledge base not initialized for project: P");
  // The refused second call left the session database alone: Q's chunk is still there.
  EXPECT_EQ(rows("SELECT count(*) FROM document_chunks"), 1);
}

TEST_F(DeletionTest, ByPathRemovesThatFileOnly) {
  // A row naming the file under another key stays.
  ingest("P", {"other key"}, {to_compact(Json{{"file", files[0]}})});
  auto r = plugin_kb_delete_by_path(state, "P", db_file.string(), files[0]);
  ASSERT_TRUE(r) << r.error();
  // Three rows were stored, and only the one whose "source" equals the path is gone.
  EXPECT_THAT(vector_texts(), ::testing::UnorderedElementsAre("text of " + files[1], "other key"));
  EXPECT_EQ(rows("SELECT count(*) FROM document_chunks WHERE project_id = 'P'"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM graph_nodes WHERE id = 'node1'"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM graph_nodes WHERE id = 'node2'"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM graph_edges WHERE source_id = 'node1'"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM chunk_node_map WHERE chunk_id = 'chunk1'"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM document_chunks WHERE project_id = 'Q'"), 1);  // another project's
  EXPECT_TRUE(state.vector_store->has_connection("P"));
  // Deleting a path that matches nothing succeeds, so a repeated call does no harm.
  ASSERT_TRUE(plugin_kb_delete_by_path(state, "P", db_file.string(), files[0]));  // again: nothing left to do
  ASSERT_TRUE(plugin_kb_delete_by_path(state, "P", db_file.string(), "never ingested"));
  EXPECT_EQ(vector_texts().size(), 2u);
}

// Paths holding what LIKE, the filter's quoting or JSON treat specially are matched exactly.
TEST_F(DeletionTest, ByPathMatchesAwkwardPathsLiterally) {
  // Each path is paired with a neighbour that careless matching could confuse with it. Unescaped,
  // "50%.txt" would also match "50x.txt", as "%" stands for any run of characters.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"50%.txt", "50x.txt"},        {"a_b.txt", "aXb.txt"},     {R"(say "hi".txt)", "say hi.txt"},
      {"o'brien.txt", "obrien.txt"}, {R"(back\slash)", "back/slash"}, {"tab\tand\nline", "tab and line"},
  };
  for (const auto& [path, neighbour] : pairs) {
    SCOPED_TRACE(path);
    ingest("P", {"T:" + path, "T:" + neighbour}, {to_compact(Json{{"source", path}}), to_compact(Json{{"source", neighbour}})});
    ASSERT_TRUE(plugin_kb_delete_by_path(state, "P", db_file.string(), path));
    // Rows from earlier rounds stay in the table, so each round counts only its own two texts.
    auto left = vector_texts();
    EXPECT_EQ(std::count(left.begin(), left.end(), "T:" + path), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "T:" + neighbour), 1);
  }
  // Escaping goes in three steps. JSON turns the quote into \" and the backslash into \\; LIKE
  // escaping then doubles each of those backslashes and puts one before "_" and "%"; last, SQL
  // quoting doubles the apostrophe. Another order would escape the wrong characters.
  EXPECT_EQ(file_filter(R"(a"b_%\c')"), R"(metadata LIKE '%"source":"a\\"b\_\%\\\\c''"%')");
}

TEST_F(DeletionTest, TheSessionDatabaseIsNeverCreated) {
  fs::path wrong = tmp / "nowhere" / "session.db";
  auto r = plugin_kb_delete_by_path(state, "P", wrong.string(), files[0]);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法打开会话数据库: ")) << r.error();
  EXPECT_FALSE(fs::exists(wrong));
  // With the folder missing, SQLite could not have created the file anyway. Once it exists, only
  // opening without the create option keeps the file from appearing.
  fs::create_directories(wrong.parent_path());
  auto p = plugin_kb_delete_by_project(state, "P", wrong.string());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().starts_with("无法打开会话数据库: ")) << p.error();
  EXPECT_FALSE(fs::exists(wrong));
  EXPECT_THAT(vector_texts(), ::testing::IsEmpty());  // the vector rows went first
  // Nothing is rolled back: when the session database cannot be opened, the project's vectors and
  // its connection are already gone.
  EXPECT_FALSE(state.vector_store->has_connection("P"));

  // A database without the knowledge tables: SQLite's own text.
  { auto blank = sqlite::Database::open(tmp / "blank.db"); }
  // The failed project deletion released "P", so without registering it again the next call would
  // stop at the project lookup and never reach SQLite.
  ASSERT_TRUE(plugin_kb_init_project(state, "P", (tmp / "d").string()));
  auto missing = plugin_kb_delete_by_path(state, "P", (tmp / "blank.db").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such table: document_chunks");
}

// Paths reach SQLite and the system as C strings: one holding a NUL byte is refused before the
// command's first step, never cut short to name the file before the NUL.
TEST_F(DeletionTest, PathsHoldingANulAreRefusedBeforeAnyStep) {
  // The length is given because a string built from the bare literal would end at the NUL and be
  // empty. Cut at that byte, the path would name the real session database, and the deletions
  // would succeed.
  const std::string cut = db_file.string() + std::string("\0.x", 3);
  std::vector<Result<Json>> answers;
  answers.push_back(plugin_kb_delete_by_project(state, "P", cut));
  answers.push_back(plugin_kb_delete_by_path(state, "P", cut, files[0]));
  answers.push_back(plugin_kb_search_hybrid(state, "P", cut, "text of"));
  for (const auto& r : answers) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法打开会话数据库: file name contained an unexpected NUL byte");
  }
  // Both of P's vector rows and all three chunks remain, so neither half of a deletion ran.
  EXPECT_EQ(vector_texts().size(), 2u);
  EXPECT_EQ(rows("SELECT count(*) FROM document_chunks"), 3);
  EXPECT_TRUE(state.vector_store->has_connection("P"));

  // The folder does not exist yet, so a path cut at the NUL would give itself away by creating it.
  fs::path folder = tmp / "kb";
  auto init = plugin_kb_init_project(state, "R", folder.string() + std::string("\0/x", 3));
  ASSERT_FALSE(init);
  EXPECT_THAT(init.error(), ::testing::EndsWith("file name contained an unexpected NUL byte"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(state.vector_store->has_connection("R"));
}

}  // namespace
}  // namespace orbitane::kb
