/*
 * Checks the two routes that read books: the table of contents and the sequential reading of
 * document chunks. SetUp points the gateway at a temporary root through its own route, creates a
 * session database there and fills it with rows whose order, missing values and broken metadata
 * matter to the tests. Requests then go over HTTP, and the answers are compared as raw text where
 * the exact form counts and as parsed JSON elsewhere.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "gateway_fixture.hpp"
#include "sessions/commands.hpp"

namespace orbitane::gateway {
namespace {
namespace fs = std::filesystem;

// Uses a connection of its own, closed on return. A failed ASSERT leaves just this function, not
// the test that called it.
void exec(const fs::path& db, const std::string& sql) {
  auto d = sqlite::Database::open(db);
  ASSERT_TRUE(d) << d.error();
  auto s = d->exec(sql);
  ASSERT_TRUE(s) << s.error();
}

class BookRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = g_.base_dir() / "root";
    ASSERT_EQ(g_.post("/api/config/set_root", Json{{"custom_root", root_.string()}}.dump())->status, 200);
    db_ = make_session(g_.runtime(), root_, kProject);
    // The folder is named after the last six characters of the project id: proj_abc123456 gives
    // proj-123456. zzz123456 leads to the same folder, and later tests use it to ask for a project
    // that shares this database without owning a row in it.
    ASSERT_EQ(db_, root_ / "chat" / "proj-123456" / "session.db");
    // Chapters and chunks are inserted out of order, so an answer in insertion order fails. c0 has
    // no order and a number as its summary, c2 has metadata that is not JSON. x1 repeats the text
    // of k1 for another project at a lower index, so a search across projects would be noticed.
    exec(db_, R"SQL(
      INSERT INTO kb_books (id, project_id, title, author, metadata) VALUES ('b1', 'proj_abc123456', 'Book', NULL, '{"x":1}');
      INSERT INTO kb_chapters (id, book_id, chapter_title, chapter_order, metadata) VALUES
        ('c3', 'b1', 'Three', 3, '{"summary":"third"}'),
        ('c1', 'b1', 'One', 1, '{}'),
        ('c2', 'b1', 'Two', 2, 'not json'),
        ('c0', 'b1', 'Zero', NULL, '{"summary":5}');
      INSERT INTO document_chunks (id, project_id, content, metadata) VALUES
        ('k1', 'proj_abc123456', 'alpha start here', '{"filename":"a.txt","chunk_index":1,"chapter_id":"c1"}'),
        ('k2', 'proj_abc123456', 'beta 500 items', '{"filename":"a.txt","chunk_index":2,"chapter_id":"c1"}'),
        ('k0', 'proj_abc123456', 'gamma', '{"filename":"a.txt","chunk_index":0,"chapter_id":"c1"}'),
        ('k3', 'proj_abc123456', 'delta abc', '{"filename":"a.txt","chunk_index":3,"chapter_id":"c2"}'),
        ('m5', 'proj_abc123456', 'other start', '{"filename":"b.txt","chunk_index":5}'),
        ('m0', 'proj_abc123456', 'other first', '{"filename":"b.txt","chunk_index":0}'),
        ('m1', 'proj_abc123456', 'late word3', '{"filename":"b.txt","chunk_index":1}'),
        ('x1', 'another', 'alpha start here', '{"filename":"a.txt","chunk_index":0}');
    )SQL");
  }

  // A refusal is plain text, so for any status but 200 the body comes back as a JSON string
  // instead of being parsed.
  Json post(const std::string& path, const Json& body, int status = 200) {
    auto r = g_.post(path, body.dump());
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << path << " " << body.dump() << " -> " << r->body;
    if (r->status != 200) return r->body;
    return Json::parse(r->body);
  }
  // The texts of a sequential answer.
  std::vector<std::string> texts(const Json& body) {
    auto r = post("/api/rag/document_sequential", body);
    std::vector<std::string> out;
    for (auto& x : r["results"]) out.push_back(x["text"]);
    return out;
  }

  static constexpr const char* kProject = "proj_abc123456";
  GatewayFixture g_;
  fs::path root_;
  fs::path db_;
};

TEST_F(BookRoutes, ContentsInChapterOrder) {
  // The spaces around the id are trimmed before the lookup.
  auto r = g_.post("/api/kb/book_toc", R"({"project_id":"  proj_abc123456 "})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // Compared as raw text, which fixes the key order too. The NULL author becomes an empty string
  // and the NULL order 0, which puts "Zero" first. The book's metadata stays a string inside the
  // JSON, and a summary is null when it is absent, unreadable or not a string.
  EXPECT_EQ(r->body,
            R"({"book":{"id":"b1","title":"Book","author":"","metadata":"{\"x\":1}"},"chapters":[)"
            R"({"id":"c0","title":"Zero","order":0,"summary":null},)"
            R"({"id":"c1","title":"One","order":1,"summary":null},)"
            R"({"id":"c2","title":"Two","order":2,"summary":null},)"
            R"({"id":"c3","title":"Three","order":3,"summary":"third"}]})");

  // Another project of the same folder has no book.
  EXPECT_EQ(post("/api/kb/book_toc", {{"project_id", "zzz123456"}}).dump(), R"({"book":null,"chapters":[]})");
}

TEST_F(BookRoutes, RefusalsAndMissingDatabase) {
  // Trimming covers the ideographic space U+3000 as well as blank and tab, so this id counts as
  // empty.
  EXPECT_EQ(post("/api/kb/book_toc", {{"project_id", " \u3000\t"}}, 400), "project_id 为空");
  EXPECT_EQ(post("/api/rag/document_sequential", {{"query", "q"}, {"project_id", ""}}, 400), "project_id 为空");
  // The length 3 keeps the zero byte, where a plain literal would end after "a". "kb_x/.." shows
  // that the knowledge-base prefix doesn't get an id past the check.
  for (const std::string& bad : std::vector<std::string>{"../../etc", "a/b", "kb_x/..", std::string("a\0b", 3), "a\\b"}) {
    auto text = post("/api/kb/book_toc", {{"project_id", bad}}, 400);
    EXPECT_TRUE(text.get<std::string>().starts_with("project_id 无效")) << bad;
    post("/api/rag/document_sequential", {{"query", "q"}, {"project_id", bad}}, 400);
  }
  // No candidate exists: the first is opened, without creating it.
  auto text = post("/api/kb/book_toc", {{"project_id", "nothing_here"}}, 500).get<std::string>();
  EXPECT_TRUE(text.starts_with("无法打开会话数据库: ")) << text;
  // The folder this id leads to, by its last six characters, must not appear just because somebody
  // asked.
  EXPECT_FALSE(fs::exists(root_ / "chat" / "proj-g_here"));
  // A knowledge-base id is looked up in its own folder, under the knowledge-base name.
  auto kb_db = make_session(g_.runtime(), root_, "kb_books1");
  EXPECT_EQ(kb_db.filename(), "knowledgebase.db");
  exec(kb_db, "INSERT INTO kb_books (id, project_id, title) VALUES ('kb1', 'kb_books1', 'KB Book')");
  EXPECT_EQ(post("/api/kb/book_toc", {{"project_id", "kb_books1"}})["book"]["title"], "KB Book");
}

TEST_F(BookRoutes, ChapterReading) {
  // With a chapter id both the query and top_k are set aside: all three chunks of c1 come back
  // although top_k is 1.
  Json body = {{"query", "ignored"}, {"project_id", kProject}, {"top_k", 1}, {"chapter_id", "c1"}};
  auto raw = g_.post("/api/rag/document_sequential", body.dump());
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->body.starts_with(
      R"({"results":[{"text":"gamma","score":1.0,"metadata":"{\"filename\":\"a.txt\",\"chunk_index\":0,)"))
      << raw->body;
  // Inserted as 1, 2, 0 and returned by chunk_index as 0, 1, 2.
  EXPECT_EQ(texts(body), (std::vector<std::string>{"gamma", "alpha start here", "beta 500 items"}));
  // An empty chapter id reads from the first chunk holding the query.
  EXPECT_EQ(texts({{"query", "delta"}, {"project_id", kProject}, {"chapter_id", ""}}), std::vector<std::string>{"delta abc"});
}

TEST_F(BookRoutes, StartChunkReading) {
  using V = std::vector<std::string>;
  // The smallest chunk index among all matches, whatever its file; then that file in order.
  EXPECT_EQ(texts({{"query", "start"}, {"project_id", kProject}}), (V{"alpha start here", "beta 500 items", "delta abc"}));
  // "other" matches m5 at index 5 and m0 at index 0, so reading starts at m0. It goes on through
  // b.txt whether or not a chunk matches, and top_k 2 ends it after index 1.
  EXPECT_EQ(texts({{"query", "other"}, {"project_id", kProject}, {"top_k", 2}}), (V{"other first", "late word3"}));
  // No whole match: the last word is tried.
  EXPECT_EQ(texts({{"query", "nothing like word3"}, {"project_id", kProject}, {"top_k", 1}}), (V{"late word3"}));
  // One word that matches nothing: no second search, no results.
  EXPECT_EQ(texts({{"query", "nowhere"}, {"project_id", kProject}}), V{});
  // An empty query matches all chunks. k0 and m0 both have index 0, and the answer is the one from
  // a.txt.
  EXPECT_EQ(texts({{"query", ""}, {"project_id", kProject}, {"top_k", 1}}), V{"gamma"});
  // LIKE wildcards in the query act as wildcards.
  EXPECT_EQ(texts({{"query", "50%s"}, {"project_id", kProject}, {"top_k", 1}}), V{"beta 500 items"});
  // The underscore stands for one character, so a_c finds "abc".
  EXPECT_EQ(texts({{"query", "a_c"}, {"project_id", kProject}}), V{"delta abc"});
  // A file's chunks stay within the project.
  EXPECT_EQ(texts({{"query", "alpha"}, {"project_id", "zzz123456"}}), V{});
}

}  // namespace
}  // namespace orbitane::gateway
