/*
 * Runs the project backfill against a session database, a vector store and a local model, then
 * checks the rows in both stores and the events announced. SetUp lays out one folder with a text
 * file, two files that are not UTF-8, an empty file and a nested folder. Work may still be going
 * on when the backfill call returns, so a test starts it, waits in until_complete for the
 * completion event and only then counts rows. The later tests take away one condition at a time:
 * the folder, the database, the size allowance, the model, and a commit that succeeds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "kb/commands.hpp"
#include "model_fixture.hpp"
#include "session_fixture.hpp"
#include "vector_fixture.hpp"

namespace orbitane::kb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Guards its list with a lock because emit may run on another thread than the waiting test.
// Nothing clears the list: after one completion a second until_complete returns at once with the
// old events, so each backfill that is waited for gets a recorder of its own.
class RecordingEvents final : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
    cv_.notify_all();
  }
  // The events up to and including "kb-init-complete" (fails the test after 60 s).
  std::vector<std::pair<std::string, Json>> until_complete() {
    std::unique_lock lock(mu_);
    // The predicate looks at the last event alone, so the completion has to be the final one sent.
    bool done = cv_.wait_for(lock, 60s, [&] {
      return !events_.empty() && events_.back().first == "kb-init-complete";
    });
    EXPECT_TRUE(done) << "no kb-init-complete";
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

class BackfillTest : public ::testing::Test, public test::ModelFixture {
 protected:
  // The expected SQL and metadata below spell this id out, so they have to change with it.
  const std::string id = "kb_fixture";
  fs::path root = tmp / "root";
  fs::path db_file, folder;
  KnowledgeBaseState state{manager()};
  RecordingEvents events;
  // Declared after state and events, so it is destroyed before them.
  Runtime rt{{.workers = 1, .blocking = 2}};
  std::string text951;

  void SetUp() override {
    ::unsetenv("HF_ENDPOINT");
    db_file = test::make_session(root, id, false);
    folder = db_file.parent_path();
    ASSERT_EQ(db_file.filename(), "knowledgebase.db");
    // 951 characters is the shortest text that needs three chunks of 500 with an overlap of 50:
    // they start at 0, 450 and 900, and the second ends at 950, one character short. The
    // three-byte character in every tenth place makes the file 1141 bytes, so counting bytes would
    // cut it elsewhere.
    for (int i = 0; i < 951; ++i) text951 += i % 10 == 9 ? "中" : "a";
    write("a.txt", text951);
    // The length is given because the bytes contain NULs, at which a plain literal would end.
    write("bin.dat", std::string("\x89PNG\r\n\x1a\n\0\0\xff\xfe", 12));
    write("latin1.txt", "caf\xE9 cr\xE8me");
    write("empty.txt", "");
    // The nested folder must not add to the total of 4 that the progress events report.
    fs::create_directories(folder / "file" / "nested");
    write("nested/inner.txt", "not entered");
    fill_local();
    ASSERT_TRUE(state.embedding_manager->load_model(""));
    ASSERT_TRUE(plugin_kb_init_project(state, id, (folder / "data").string()));
  }
  void write(const std::string& name, const std::string& bytes) {
    fs::create_directories((folder / "file" / name).parent_path());
    std::ofstream(folder / "file" / name, std::ios::binary) << bytes;
  }
  // Opens the database anew for each query instead of holding a connection through a backfill.
  std::int64_t rows(const std::string& query) {
    auto db = test::open_db(db_file);
    return test::count(db, query);
  }
  // Progress payloads by file name.
  std::map<std::string, Json> progress(const std::vector<std::pair<std::string, Json>>& all) {
    std::map<std::string, Json> out;
    for (const auto& [event, payload] : all)
      if (event == "kb-init-progress") out[payload["file"]] = payload;
    return out;
  }
};

TEST_F(BackfillTest, IndexesEachTextFileIntoBothStores) {
  auto r = plugin_kb_backfill_project(rt, events, state, id, folder.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  auto all = events.until_complete();
  ASSERT_EQ(all.size(), 5u);  // one progress event per file, then the completion
  EXPECT_EQ(all.back().second, Json(nullptr));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i].first, "kb-init-progress");
    EXPECT_EQ(all[i].second["current"], i + 1);
    EXPECT_EQ(all[i].second["total"], 4);
  }
  auto by_file = progress(all);
  // Looking up a missing name in the map would create a null payload, which contains no error
  // either; the size check shows that four different files were reported.
  EXPECT_THAT(by_file, ::testing::SizeIs(4));
  EXPECT_FALSE(by_file["a.txt"].contains("error"));
  EXPECT_FALSE(by_file["empty.txt"].contains("error"));
  EXPECT_EQ(by_file["bin.dat"]["error"], "Skipped binary/non-utf8 file");
  EXPECT_EQ(by_file["latin1.txt"]["error"], "Skipped binary/non-utf8 file");
  // The order in which files are visited is not assumed, so the value of current is taken from the
  // payload itself; everything else must match to the character.
  EXPECT_EQ(to_compact(by_file["a.txt"]), R"({"current":)" + to_compact(by_file["a.txt"]["current"]) +
                                              R"(,"file":"a.txt","total":4})");

  std::string source = (folder / "file" / "a.txt").string();
  // Only a.txt leaves a node: empty.txt passes without an error but has no chunks to store.
  EXPECT_EQ(rows("SELECT count(*) FROM graph_nodes"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM graph_nodes WHERE type = 'File' AND name = 'a.txt' AND description = "
                 "'File: a.txt' AND metadata = '{}' AND project_id = 'kb_fixture' AND file_path = '" + source + "'"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM document_chunks WHERE file_path = '" + source + "'"), 3);
  EXPECT_EQ(rows("SELECT count(*) FROM chunk_node_map m JOIN graph_nodes n ON n.id = m.node_id"), 3);
  auto db = test::open_db(db_file);
  // The chunk_index column is expected to be null, so the first chunk is found through its
  // metadata; the comma after the 0 ends the number.
  auto first = db.prepare("SELECT id, content, metadata, chunk_index, chapter_id FROM document_chunks "
                          "WHERE metadata LIKE '{\"chunk_index\":0,%'");
  ASSERT_TRUE(first && *first->step());
  EXPECT_EQ(first->column_text(2), R"({"chunk_index":0,"filename":"a.txt","project_id":"kb_fixture","source":")" +
                                       source + R"("})");
  EXPECT_EQ(first->column_text(1), chunk_text(text951)[0]);
  EXPECT_EQ(first->column_type(3), sqlite::Type::null);
  EXPECT_EQ(first->column_type(4), sqlite::Type::null);

  // The vector rows carry the same ids as the chunk rows.
  auto vectors = test::all_rows(*state.vector_store->get_connection(id));
  ASSERT_EQ(vectors.num_rows(), 3u);
  for (const auto& vid : vectors.column("id")->text)
    EXPECT_EQ(rows("SELECT count(*) FROM document_chunks WHERE id = '" + vid + "'"), 1) << vid;

  // Given the database's path instead of the folder, the same files are indexed again, anew.
  RecordingEvents again;
  ASSERT_TRUE(plugin_kb_backfill_project(rt, again, state, id, db_file.string()));
  again.until_complete();
  // Nothing is replaced or merged: 3 chunks and 1 node from the first run plus the same from the
  // second.
  EXPECT_EQ(rows("SELECT count(*) FROM document_chunks"), 6);
  EXPECT_EQ(rows("SELECT count(*) FROM graph_nodes"), 2);
}

TEST_F(BackfillTest, MissingPlacesAndSkippedFiles) {
  // No file folder: nothing to do, announced as done.
  RecordingEvents none;
  ASSERT_TRUE(plugin_kb_backfill_project(rt, none, state, "kb_other", (tmp / "nowhere").string()));
  auto only = none.until_complete();
  EXPECT_EQ(only.size(), 1u);

  // Files but no database: refused, and no database appears.
  fs::path bare = tmp / "bare";
  fs::create_directories(bare / "file");
  std::ofstream(bare / "file" / "x.txt") << "text";
  // The refusal comes back from the call itself. The recorder already holds the completion of the
  // call above, so it could not be used to wait here.
  auto r = plugin_kb_backfill_project(rt, none, state, "kb_bare", bare.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no session database for project kb_bare: " + (bare / "knowledgebase.db").string());
  EXPECT_FALSE(fs::exists(bare / "knowledgebase.db"));

  // A size limit below the text file's size and no model for the rest.
  KnowledgeBaseState unloaded{manager(), state.vector_store};
  RecordingEvents limited;
  // a.txt has 1141 bytes and is refused by size before the missing model matters; empty.txt has
  // nothing to embed, so it needs no model.
  ASSERT_TRUE(plugin_kb_backfill_project(rt, limited, unloaded, id, folder.string(), {.max_file_bytes = 100}));
  auto by_file = progress(limited.until_complete());
  EXPECT_EQ(by_file["a.txt"]["error"], "Skipped file larger than 100 bytes");
  EXPECT_FALSE(by_file["empty.txt"].contains("error"));
  write("small.txt", "hello");
  RecordingEvents no_model;
  ASSERT_TRUE(plugin_kb_backfill_project(rt, no_model, unloaded, id, folder.string()));
  EXPECT_EQ(progress(no_model.until_complete())["small.txt"]["error"], "Embedding failed: Model not initialized");
  // Without the limit a.txt reaches the embedding step too, so the zero covers both it and
  // small.txt.
  EXPECT_EQ(rows("SELECT count(*) FROM document_chunks"), 0);
}

// A commit refused by the database (a foreign key checked only at COMMIT) is reported in the
// file's progress event; the file's rows are in neither store.
TEST_F(BackfillTest, AFailedCommitIsReportedAndLeavesNothing) {
  {
    auto db = test::open_db(db_file);
    // Foreign keys are off so that the tables can be dropped and rebuilt freely; the setting
    // belongs to this connection and ends with it.
    test::sql(db, "PRAGMA foreign_keys = OFF");
    test::sql(db, "DROP TABLE chunk_node_map");
    test::sql(db, "DROP TABLE graph_edges");
    test::sql(db, "DROP TABLE graph_nodes");
    // This table stays empty, so any file_path stored in graph_nodes lacks its parent row. The
    // deferred check lets the inserts succeed and fails only the COMMIT.
    test::sql(db, "CREATE TABLE known_files (path TEXT PRIMARY KEY)");
    test::sql(db, "CREATE TABLE graph_nodes (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL, "
                  "type TEXT, description TEXT, file_path TEXT REFERENCES known_files(path) DEFERRABLE INITIALLY "
                  "DEFERRED, metadata TEXT, x REAL, y REAL, weight INTEGER DEFAULT 1, created_at INTEGER)");
    test::sql(db, "CREATE TABLE chunk_node_map (chunk_id TEXT NOT NULL, node_id TEXT NOT NULL, "
                  "PRIMARY KEY (chunk_id, node_id))");
  }
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(plugin_kb_backfill_project(rt, events, state, id, folder.string()));
  // The capture is read only after the completion event, so that the message about a.txt is
  // already in it.
  auto by_file = progress(events.until_complete());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(by_file["a.txt"]["error"], "FOREIGN KEY constraint failed");
  EXPECT_THAT(out, ::testing::HasSubstr("[Backfill] Failed to save a.txt to the session database: FOREIGN KEY"));
  EXPECT_EQ(rows("SELECT count(*) FROM document_chunks"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM graph_nodes"), 0);
  EXPECT_EQ(test::count_rows(*state.vector_store->get_connection(id)), 0u);
}

}  // namespace
}  // namespace orbitane::kb
