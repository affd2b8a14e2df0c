/*
 * Tests search_chat_messages on a chat database that init_chat has created: matching, order, the
 * row limit, error texts, and behaviour under concurrent writers. The fixture's SetUp opens the
 * session and keeps the database path from its reply; tests then add rows through their own
 * connection and search by path. A search therefore sees just what has been committed to the file.
 */
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sessions/commands.hpp"
#include "store_test_support.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
using sessions::search_chat_messages;

class MessageSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the schema that the tests insert into; a failed assertion here keeps the test body
    // from running.
    auto r = test::init_chat(rt, "abc", false, dir / "root");
    ASSERT_TRUE(r) << r.error();
    db_file = r->get<std::string>();
  }
  Runtime rt{{.workers = 2, .blocking = 4}};
  test::TempDir dir;
  fs::path db_file;
};

TEST_F(MessageSearch, PrefixMatchNewestFirst) {
  auto db = test::open_db(db_file);
  auto older = test::add_message(db, "abc", "hello world");
  test::add_message(db, "abc", "nothing here");
  // Matches by prefix, since "hellos" only begins with the query. Added last, so it must come
  // first.
  auto newer = test::add_message(db, "abc", "say hellos", R"({"k":1})");

  auto r = search_chat_messages(db_file.string(), "hello");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["id"], newer);
  EXPECT_EQ((*r)[1]["id"], older);
  // Comparing the whole object fixes the set of keys as well. metadata stays a string holding JSON
  // and is not parsed.
  EXPECT_EQ((*r)[0], (Json{{"id", newer}, {"chat_id", "abc"}, {"role", "user"}, {"content", "say hellos"},
                           {"metadata", R"({"k":1})"}, {"created_at", 1700000000}}));

  // Only "say hellos" has both "say" and a word starting with "hel"; "hello world" lacks the
  // first.
  auto both = search_chat_messages(db_file.string(), "say hel");  // every word must occur
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 1u);
  EXPECT_EQ(*search_chat_messages(db_file.string(), "absent"), Json::array());
}

TEST_F(MessageSearch, AtMostFiftyRows) {
  auto db = test::open_db(db_file);
  // One transaction for all 60 rows saves a commit for each.
  ASSERT_TRUE(db.transaction([&]() -> Status {
    for (int i = 0; i < 60; ++i) test::add_message(db, "abc", "match " + std::to_string(i));
    return {};
  }));
  auto r = search_chat_messages(db_file.string(), "match");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 50u);
  // Rows 0 to 59 exist, so the newest fifty run from 59 down to 10; the limit has to apply after
  // the ordering.
  EXPECT_EQ((*r)[0]["content"], "match 59");
  EXPECT_EQ((*r)[49]["content"], "match 10");
}

TEST_F(MessageSearch, QueriesFtsCannotParseFailWithItsText) {
  struct Case {
    const char* query;
    const char* error;
  };
  const Case cases[] = {
      {"", "unknown special query: "},  // the expression "*"
      {"\"unbalanced", "unterminated string"},
  };
  for (const auto& c : cases) {
    auto r = search_chat_messages(db_file.string(), c.query);
    ASSERT_FALSE(r) << c.query;
    // SQLite's message must arrive as it is, with no prefix.
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(MessageSearch, NullColumnFailsTheSearch) {
  auto db = test::open_db(db_file);
  // The null pointer stores NULL in metadata. Counting from 0 in id, chat_id, role, content,
  // metadata, that is index 4. One such row fails the whole search instead of being skipped.
  test::add_message(db, "abc", "hello", nullptr);
  auto r = search_chat_messages(db_file.string(), "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid column type Null at index: 4, name: metadata");
}

TEST_F(MessageSearch, MissingDatabaseIsNotCreated) {
  const fs::path missing = dir / "nowhere" / "session.db";
  // The folder exists, so an open that was allowed to create files would succeed here; the
  // emptiness check below shows that nothing was left behind.
  fs::create_directories(missing.parent_path());
  auto r = search_chat_messages(missing.string(), "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法打开会话数据库: unable to open database file");
  EXPECT_TRUE(fs::is_empty(missing.parent_path()));

  const fs::path bare = dir / "bare.db";
  { auto db = test::open_db(bare); }
  // This file opens but has no tables, so the failure comes one step later, when the statement is
  // prepared, and has its own prefix.
  auto no_table = search_chat_messages(bare.string(), "hello");
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error(), "搜索语句准备失败: no such table: ai_messages");
}

// The interface writes from several windows while another searches and sessions are opened again;
// SQLite's waits must absorb it.
TEST_F(MessageSearch, ConcurrentWritersAndSearchersNeverSeeALock) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 40;
  std::atomic<bool> writing{true};
  // One slot per writer and a last one, index 8, for the searcher. No two threads share a slot, so
  // no lock is needed.
  std::vector<std::string> errors(kWriters + 1);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Each writer has its own connection and waits up to five seconds for the write lock before
      // an error is reported.
      auto db = sqlite::Database::open(db_file, {.busy_timeout = std::chrono::milliseconds(5000), .foreign_keys = false});
      // The cast to void lets one statement record the error and leave the thread; assertions are
      // made later on the main thread.
      if (!db) return void(errors[w] = db.error());
      auto st = db->prepare("INSERT INTO ai_messages (chat_id, role, content, metadata, created_at) "
                            "VALUES ('abc', 'assistant', ?, '{}', 1)");
      if (!st) return void(errors[w] = st.error());
      for (int i = 0; i < kPerWriter; ++i) {
        // SQLite refuses to bind to a statement that has run and not been reset, so the reset
        // comes first in each round.
        st->reset();
        auto s = st->bind(1, "concurrent note " + std::to_string(w) + " " + std::to_string(i));
        if (s) s = st->run();
        if (!s) return void(errors[w] = s.error());
      }
    });
  }
  int searches = 0;
  std::thread searcher([&] {
    while (writing) {
      auto r = search_chat_messages(db_file.string(), "concurrent");
      ++searches;
      if (!r) return void(errors[kWriters] = r.error());
      // Opening the session again runs its set-up against the database while the writers are busy,
      // which adds a second source of lock conflicts.
      auto again = test::init_chat(rt, "abc", false, dir / "root");
      if (!again) return void(errors[kWriters] = again.error());
    }
  });
  // The order matters: the searcher loops until writing is false, so joining it before the flag is
  // cleared would wait for ever, and clearing the flag before the writers finish would end the
  // overlap early.
  for (auto& t : threads) t.join();
  writing = false;
  searcher.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_GT(searches, 0);
  auto r = search_chat_messages(db_file.string(), "concurrent");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 50u);
  auto db = test::open_db(db_file);
  // The search is capped at fifty, so the full 8 * 40 = 320 rows are counted directly to show that
  // no write was lost.
  EXPECT_EQ(test::count_rows(db, "SELECT count(*) FROM ai_messages"), kWriters * kPerWriter);
}

}  // namespace
}  // namespace orbitane
