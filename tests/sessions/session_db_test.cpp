/*
 * Checks how the folder and SQLite database of a chat, project or knowledge base are created,
 * reopened, upgraded and searched. init_chat starts the asynchronous initialiser on a Runtime and
 * blocks until its reply, so a test goes on with the work finished. The results are then examined
 * through a separate connection or with the sqlite3 command-line tool, which knows nothing of the
 * store's own code. A test that writes to a database before initialising it again does so in an
 * inner block, so that its connection is closed by then.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sessions/commands.hpp"
#include "sessions/session_schema.hpp"
#include "store_test_support.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
using test::init_chat;

// The last six characters, 3b4c5d, are what names the folder: chat-3b4c5d, or proj-3b4c5d for a
// project.
constexpr const char* kChatId = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

class SessionDb : public ::testing::Test {
 protected:
  Runtime rt{{.workers = 2, .blocking = 4}};
  test::TempDir dir;
  // Only a path at this point. Several tests check that it still does not exist after a call that
  // must not touch the disk.
  fs::path root = dir / "root";
};

TEST_F(SessionDb, CreatesFoldersAndTheCompleteSchema) {
  auto r = init_chat(rt, kChatId, false, root);
  ASSERT_TRUE(r) << r.error();
  const fs::path folder = root / "chat" / "chat-3b4c5d";
  EXPECT_EQ(r->get<std::string>(), (folder / "session.db").string());
  EXPECT_TRUE(fs::is_directory(folder / "file") && fs::is_empty(folder / "file"));
  EXPECT_TRUE(fs::is_directory(folder / "data") && fs::is_empty(folder / "data"));

  // The expected schema is built by the sqlite3 tool from a script among the fixtures, so a change
  // to the store's schema has to be made there as well.
  auto reference = test::cli_database(dir.path(), "session_schema.sql");
  EXPECT_EQ(test::cli_schema(folder / "session.db"), test::cli_schema(reference));
  // Guards the comparison above. If the sqlite3 tool were missing, both schemas would be empty
  // strings and compare equal.
  EXPECT_NE(test::cli_schema(reference).find("trg_ai_messages_au"), std::string::npos);
}

TEST_F(SessionDb, SecondCallChangesNothing) {
  auto first = init_chat(rt, kChatId, true, root);
  ASSERT_TRUE(first) << first.error();
  fs::path db_file = first->get<std::string>();
  {
    auto db = test::open_db(db_file);
    test::add_message(db, kChatId, "kept across calls");
  }
  auto schema = test::cli_schema(db_file);
  // SQLite raises this counter with every change of the schema. An equal value afterwards shows
  // that nothing was dropped and created again, which the schema text alone would not reveal.
  auto version = test::run_capture("sqlite3 '" + db_file.string() + "' 'PRAGMA schema_version'");

  auto second = init_chat(rt, kChatId, true, root);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(db_file, root / "chat" / "proj-3b4c5d" / "session.db");
  EXPECT_EQ(test::cli_schema(db_file), schema);
  EXPECT_EQ(test::run_capture("sqlite3 '" + db_file.string() + "' 'PRAGMA schema_version'"), version);
  auto db = test::open_db(db_file);
  EXPECT_EQ(test::count_rows(db, "SELECT count(*) FROM ai_messages"), 1);
  // Write-ahead logging is recorded in the database file, so another process such as the sqlite3
  // tool sees it too.
  EXPECT_EQ(test::run_capture("sqlite3 '" + db_file.string() + "' 'PRAGMA journal_mode'"), "wal\n");
}

TEST_F(SessionDb, KnowledgeBaseIdsLiveBelowKb) {
  auto r = init_chat(rt, "kb_4c5d", true, root);
  ASSERT_TRUE(r) << r.error();
  // The prefix of the id decides here, not the project flag, which is true. The whole id names the
  // folder instead of its last six characters.
  EXPECT_EQ(r->get<std::string>(), (root / "kb" / "kb_4c5d" / "knowledgebase.db").string());
  auto reference = test::cli_database(dir.path(), "session_schema.sql");
  EXPECT_EQ(test::cli_schema(r->get<std::string>()), test::cli_schema(reference));
}

TEST_F(SessionDb, IdsWithSeparatorsAreRefusedBeforeAnythingIsMade) {
  // Checking the id matters even where only its tail is used: the last six characters of
  // "1234/../.." are "/../..", which would lead out of the chat folder.
  for (const char* id : {"kb_../../x", "kb_a/b", "1234/../..", "abc\\def"}) {
    for (bool project : {false, true}) {
      auto r = init_chat(rt, id, project, root);
      ASSERT_FALSE(r) << id;
      EXPECT_NE(r.error().find("Invalid session id"), std::string::npos) << r.error();
      EXPECT_FALSE(sessions::get_chat_kb_dir(id, project, root.string())) << id;
    }
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(SessionDb, KbDirIsAnsweredWithoutTouchingTheDisk) {
  auto r = sessions::get_chat_kb_dir(kChatId, false, root.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), (root / "chat" / "chat-3b4c5d" / "data").string());
  EXPECT_EQ(sessions::get_chat_kb_dir("kb_4c5d", false, std::string(""))->get<std::string>(), "kb/kb_4c5d/data");
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(SessionDb, PathsThatAreNotUtf8AreRefused) {
  // The byte 0xFF never occurs in UTF-8, yet Linux allows it in a file name. The path is thus
  // usable on disk but cannot be given back faithfully as text, so both calls refuse it.
  const fs::path odd = dir / "r\xff";
  auto r = init_chat(rt, "abc", false, odd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to convert path");
  auto kb = sessions::get_chat_kb_dir("abc", false, odd.string());
  ASSERT_FALSE(kb);
  EXPECT_EQ(kb.error(), "Failed to convert path");
}

TEST_F(SessionDb, FullTextIndexFollowsInsertsUpdatesAndDeletes) {
  auto r = init_chat(rt, "abc", false, root);
  ASSERT_TRUE(r) << r.error();
  auto db = test::open_db(r->get<std::string>());
  auto id = test::add_message(db, "abc", "first words");
  // Each check appends its own quoted search expression.
  const std::string find = "SELECT count(*) FROM ai_messages_fts WHERE ai_messages_fts MATCH ";
  EXPECT_EQ(test::count_rows(db, find + "'first'"), 1);
  ASSERT_TRUE(db.exec("UPDATE ai_messages SET content = 'second words' WHERE id = " + std::to_string(id)));
  // The old word must be gone after the update. An index that only added the new text would still
  // find it.
  EXPECT_EQ(test::count_rows(db, find + "'first'"), 0);
  EXPECT_EQ(test::count_rows(db, find + "'second'"), 1);
  ASSERT_TRUE(db.exec("DELETE FROM ai_messages"));
  // Searches for both words of the last content, so an entry left behind under either would be
  // counted.
  EXPECT_EQ(test::count_rows(db, find + "'second OR words'"), 0);
  // The database itself refuses an unknown role, while the next line shows that NULL is accepted.
  EXPECT_FALSE(db.exec("INSERT INTO ai_messages (chat_id, role) VALUES ('abc', 'robot')"));
  EXPECT_TRUE(db.exec("INSERT INTO ai_messages (chat_id, role) VALUES ('abc', NULL)"));
}

TEST_F(SessionDb, OlderDatabaseGainsTheLaterColumns) {
  const fs::path folder = root / "chat" / "chat-abc";
  fs::create_directories(folder);
  {
    auto db = test::open_db(folder / "session.db");
    // The table exists before the store sees the file and lacks chapter_id and chunk_index.
    // Creating missing tables is not enough here; the columns have to be added to this one.
    ASSERT_TRUE(db.exec("CREATE TABLE document_chunks (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, "
                        "file_path TEXT, content TEXT, metadata TEXT, created_at INTEGER);"
                        "INSERT INTO document_chunks (id, project_id, content) VALUES ('c1', 'abc', 'text');"));
  }
  ASSERT_TRUE(init_chat(rt, "abc", false, root));
  auto db = test::open_db(folder / "session.db");
  EXPECT_EQ(test::count_rows(db, "SELECT count(*) FROM pragma_table_info('document_chunks') "
                                 "WHERE name IN ('chapter_id', 'chunk_index')"),
            2);
  // The old row is still there, so the upgrade did not replace the table with an empty one.
  EXPECT_EQ(test::count_rows(db, "SELECT count(*) FROM document_chunks WHERE content = 'text'"), 1);
}

TEST_F(SessionDb, UnopenableFileFailsAfterThreeAttemptsWithoutHoldingThePool) {
  // With a single blocking thread, a store that slept on it between attempts would hold up all
  // other blocking work.
  Runtime small{{.workers = 1, .blocking = 1}};
  const fs::path folder = root / "chat" / "chat-abc";
  fs::create_directories(folder / "session.db");  // a folder where the database should be
  auto settings = test::fast_settings();
  // Longer than the 20 ms of fast_settings, so that the waits can be measured and other work has
  // time to run in them.
  settings.retry_delay = std::chrono::milliseconds(200);

  // Becomes true only if the second job gets the blocking thread before the store has replied.
  // Were the thread held through the waits, the job would run after the reply and store false.
  std::atomic<bool> ran_during_wait{false};
  std::atomic<bool> replied{false};
  testing::internal::CaptureStdout();
  auto started = std::chrono::steady_clock::now();
  auto r = test::await_reply([&](sessions::Reply reply) {
    sessions::init_chat_dir(small, "abc", false, root.string(),
                            [&, reply](Result<Json> res) {
                              // Set before the reply is passed on, because passing it on wakes the
                              // test.
                              replied = true;
                              reply(std::move(res));
                            },
                            settings);
    // The only blocking thread is free while the store waits to try again.
    small.spawn_blocking([&] { ran_during_wait = !replied.load(); });
  });
  auto elapsed = std::chrono::steady_clock::now() - started;
  std::string out = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法打开或创建会话数据库: ")) << r.error();
  EXPECT_TRUE(ran_during_wait);
  // Three attempts have two waits between them: 2 x 200 ms = 400 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(out.find("[Chat] Failed to open session DB (attempt " + std::to_string(n) + "/3): "), std::string::npos)
        << out;
  }
  EXPECT_EQ(out.find("Successfully"), std::string::npos);
}

TEST_F(SessionDb, IdsWithTheSameTailShareTheFolder) {
  const std::string other = "ffffffff-e5f6-4a7b-8c9d-0e1f2a3b4c5d";  // same last six characters
  auto first = init_chat(rt, kChatId, false, root);
  ASSERT_TRUE(first) << first.error();
  {
    auto db = test::open_db(first->get<std::string>());
    test::add_message(db, kChatId, "belongs to the first chat");
  }
  // The second id joins the folder of the first, whatever the database already records.
  for (int call = 0; call < 2; ++call) {
    // Asked twice, because the answer must be the same on the first visit of the second id and on
    // a later one.
    auto second = init_chat(rt, other, false, root);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
  }
  auto db = test::open_db(first->get<std::string>());
  test::add_message(db, other, "belongs to the second chat");
  // Messages of both chats lie in one table and are told apart by chat_id alone.
  EXPECT_EQ(test::count_rows(db, "SELECT count(DISTINCT chat_id) FROM ai_messages"), 2);
  // The project of the same id has a folder of its own.
  auto project = init_chat(rt, other, true, root);
  ASSERT_TRUE(project) << project.error();
  // The same tail gives proj-3b4c5d here and chat-3b4c5d above.
  EXPECT_NE(*project, *first);
}

// A database of an older version: messages, but no full-text table (fixture written by the sqlite3
// tool, independently of our schema script).
TEST_F(SessionDb, OlderMessagesWithoutAnIndexAreIndexed) {
  const fs::path folder = root / "chat" / "chat-3b4c5d";
  fs::create_directories(folder);
  // Moved to exactly the place where kChatId leads, so the initialiser finds it as an existing
  // database. This has to happen before the call below.
  fs::rename(test::cli_database(dir.path(), "unindexed_messages.sql"), folder / "session.db");
  auto r = init_chat(rt, kChatId, false, root);
  ASSERT_TRUE(r) << r.error();

  auto found = sessions::search_chat_messages(r->get<std::string>(), "hello");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u) << found->dump();
  // The search was for "hello", so a longer word that begins with it matches as well.
  EXPECT_EQ((*found)[0]["content"], "say hellos");
  {
    auto db = test::open_db(r->get<std::string>());
    // The delete and the update go through rows that were indexed afterwards. Both need index
    // entries that agree with the stored text.
    ASSERT_TRUE(db.exec("DELETE FROM ai_messages WHERE content = 'hello world'"));
    ASSERT_TRUE(db.exec("UPDATE ai_messages SET content = 'changed' WHERE content = 'unrelated'"));
    // The full-text table's own check. The rank of 1 makes it compare the index with the messages
    // table too, and the statement fails if they differ.
    EXPECT_TRUE(db.exec("INSERT INTO ai_messages_fts(ai_messages_fts, rank) VALUES ('integrity-check', 1)"));
    // Checks the database file as a whole; SQLite answers with the single row "ok" when it finds
    // nothing wrong.
    auto st = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->column_text(0), "ok");
  }
  found = sessions::search_chat_messages(r->get<std::string>(), "hello");
  ASSERT_TRUE(found) << found.error();
  // One of the two earlier matches, "hello world", was deleted, and the index has followed.
  EXPECT_EQ(found->size(), 1u) << found->dump();
  found = sessions::search_chat_messages(r->get<std::string>(), "changed");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 1u) << found->dump();
  // A later call builds nothing again and the index stays whole.
  ASSERT_TRUE(init_chat(rt, kChatId, false, root));
  auto db = test::open_db(r->get<std::string>());
  // Messages indexed a second time would no longer agree with the table, and this statement would
  // fail.
  EXPECT_TRUE(db.exec("INSERT INTO ai_messages_fts(ai_messages_fts, rank) VALUES ('integrity-check', 1)"));
}

}  // namespace
}  // namespace orbitane
