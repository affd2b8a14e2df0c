/*
 * Tests how opening a session renames a database left under an older name, project.db or chat.db,
 * to the current one. Each test builds the older files with make_old_db, calls init(), then checks
 * the path in the reply, the line printed, which files remain and how many messages can be read.
 * The write-ahead log matters throughout, since a database parted from its log loses the rows
 * committed there. When a migration cannot be done, opening still succeeds on the older file where
 * it lies.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sessions/commands.hpp"
#include "sessions/session_schema.hpp"
#include "store_test_support.hpp"
#include "file_test_support.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;

// Its last six characters, 3b4c5d, name the session folder chat-3b4c5d.
constexpr const char* kId = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

// A database of an older version with `rows` messages. With `in_wal` its rows are committed to the
// write-ahead log only, as a process that ended without a checkpoint leaves it.
void make_old_db(const fs::path& file, int rows, bool in_wal, const std::string& chat_id = kId) {
  auto db = sqlite::Database::open(file, {.foreign_keys = false});
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec(sessions::session_schema()));
  if (in_wal) {
    // Moves the schema into the main file first, so that what the log holds afterwards is the
    // rows.
    ASSERT_TRUE(db->checkpoint());
    // By default SQLite copies the log back once it grows large enough, and again when the last
    // connection closes, deleting it then. This setting and the next switch off both, so the log
    // outlives db.
    ASSERT_TRUE(db->exec("PRAGMA wal_autocheckpoint = 0"));
    sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  for (int i = 0; i < rows; ++i) test::add_message(*db, chat_id, "old message " + std::to_string(i));
}

// Counts through SQLite, so rows that are still in the log are included; looking at the main file
// alone would miss them.
std::int64_t messages_in(const fs::path& file) {
  auto db = test::open_db(file);
  return test::count_rows(db, "SELECT count(*) FROM ai_messages WHERE content LIKE 'old message %'");
}

class Migration : public ::testing::Test {
 protected:
  Runtime rt{{.workers = 2, .blocking = 4}};
  test::TempDir dir;
  fs::path root = dir / "root";
  fs::path folder = root / "chat" / "chat-3b4c5d";
  // The session folder is made up front because the older files have to be in place before init()
  // runs.
  void SetUp() override { fs::create_directories(folder); }

  // settings is taken by value and moved on, so a test can pass the same object to several calls.
  Result<Json> init(sessions::StoreSettings settings = test::fast_settings(), std::string id = kId) {
    return test::init_chat(rt, id, false, root, std::move(settings));
  }
};

TEST_F(Migration, OlderNamesMoveWithTheirCompanions) {
  // expected_db and line are separate because they can differ: for the kb_ id the file becomes
  // knowledgebase.db while the printed line names session.db.
  struct Case {
    const char* old_name;
    bool in_wal;
    const char* id;
    const char* expected_db;
    const char* line;
  };
  const Case cases[] = {
      {"project.db", true, kId, "session.db", "[Chat] Migrated project.db to session.db"},
      {"project.db", false, kId, "session.db", "[Chat] Migrated project.db to session.db"},
      {"chat.db", true, kId, "session.db", "[Chat] Migrated chat.db to session.db"},
      {"chat.db", false, kId, "session.db", "[Chat] Migrated chat.db to session.db"},
      {"project.db", true, "kb_4c5d", "knowledgebase.db", "[Chat] Migrated project.db to session.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.old_name) + (c.in_wal ? " with WAL" : "") + " for " + c.id);
    // Ids starting with kb_ live in root/kb under their full id, others in the chat folder.
    const fs::path f = std::string(c.id).starts_with("kb_") ? root / "kb" / c.id : folder;
    // Cases share a folder, and a session.db left by the case before would win over the older
    // file.
    fs::remove_all(f);
    fs::create_directories(f);
    make_old_db(f / c.old_name, 4, c.in_wal, c.id);
    if (c.in_wal) {
      // Checks the set-up: with an empty log the case would pass without testing that logged rows
      // survive.
      ASSERT_GT(fs::file_size(f / (std::string(c.old_name) + "-wal")), 0u);
    }

    testing::internal::CaptureStdout();
    auto r = init(test::fast_settings(), c.id);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::string>(), (f / c.expected_db).string());
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // The main file and both companions must be gone, as a log left under the old name would be
    // cut off from its database.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_FALSE(fs::exists(f / (std::string(c.old_name) + suffix))) << suffix;
    }
    EXPECT_EQ(messages_in(f / c.expected_db), 4);
  }
}

TEST_F(Migration, CurrentDatabaseWinsAndOlderFilesAreLeftAlone) {
  // The row counts 1, 2 and 3 differ on purpose, so the count read back tells which file was
  // opened.
  make_old_db(folder / "session.db", 1, false);
  make_old_db(folder / "project.db", 2, false);
  make_old_db(folder / "chat.db", 3, false);
  // Compared as bytes because opening these files through SQLite to count rows could itself change
  // them.
  auto project_bytes = test::read_file(folder / "project.db");
  auto chat_bytes = test::read_file(folder / "chat.db");
  auto r = init();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), (folder / "session.db").string());
  EXPECT_EQ(messages_in(folder / "session.db"), 1);
  EXPECT_EQ(test::read_file(folder / "project.db"), project_bytes);
  EXPECT_EQ(test::read_file(folder / "chat.db"), chat_bytes);
}

TEST_F(Migration, ProjectDbWinsOverChatDb) {
  // The rows of the preferred file are in its log, so finding 2 of them later also shows that the
  // log was carried along.
  make_old_db(folder / "project.db", 2, true);
  make_old_db(folder / "chat.db", 3, false);
  auto chat_bytes = test::read_file(folder / "chat.db");
  auto r = init();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), (folder / "session.db").string());
  EXPECT_EQ(messages_in(folder / "session.db"), 2);
  EXPECT_EQ(test::read_file(folder / "chat.db"), chat_bytes);
  EXPECT_FALSE(fs::exists(folder / "chat.db-wal"));
}

// A rename that fails part-way moves everything back: the database and its log stay together.
TEST_F(Migration, FailedCompanionRenameMovesNothing) {
  make_old_db(folder / "project.db", 3, true);
  // Another connection keeps the log in place through our checkpoint.
  auto holder = test::open_db(folder / "project.db");
  ASSERT_TRUE(fs::exists(folder / "project.db-wal"));

  auto settings = test::fast_settings();
  int renames = 0;
  settings.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    ++renames;
    // Only the move of the log fails. The database has been moved by then, so this is the
    // half-finished state that has to be undone.
    if (to.filename() == "session.db-wal") return std::make_error_code(std::errc::permission_denied);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  testing::internal::CaptureStdout();
  auto r = init(settings);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), (folder / "project.db").string());  // opened where it lies
  EXPECT_NE(out.find("[Chat] Failed to migrate project.db: Permission denied"), std::string::npos) << out;
  // In order: project.db to session.db, project.db-wal to session.db-wal, which is refused, and
  // session.db back to project.db.
  EXPECT_EQ(renames, 3);  // the database, the failing log, the database back
  EXPECT_TRUE(fs::exists(folder / "project.db"));
  EXPECT_TRUE(fs::exists(folder / "project.db-wal"));
  EXPECT_FALSE(fs::exists(folder / "session.db"));
  // All three rows were in the log, so reading them shows that the database and its log ended up
  // side by side again.
  EXPECT_EQ(messages_in(folder / "project.db"), 3);
}

TEST_F(Migration, FailedDatabaseRenameOpensTheOlderFileInPlace) {
  make_old_db(folder / "chat.db", 2, false);
  auto settings = test::fast_settings();
  // Refuses the very first rename, so there is nothing to undo and the older file is opened as it
  // is.
  settings.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); };
  testing::internal::CaptureStdout();
  auto r = init(settings);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), (folder / "chat.db").string());
  EXPECT_NE(out.find("[Chat] Failed to migrate chat.db: "), std::string::npos) << out;
  EXPECT_EQ(messages_in(folder / "chat.db"), 2);
}

// While another connection writes to the older file, its log cannot be checkpointed: nothing moves
// now, and the next call migrates.
TEST_F(Migration, LockedDatabaseIsMigratedOnALaterCall) {
  make_old_db(folder / "project.db", 2, true);
  auto settings = test::fast_settings();
  // The writer holds its lock during the whole call, so waiting cannot help; 50 ms keeps the test
  // short.
  settings.busy_timeout = std::chrono::milliseconds(50);
  {
    auto writer = test::open_db(folder / "project.db");
    // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first write.
    ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
    test::add_message(writer, kId, "old message uncommitted");
    testing::internal::CaptureStdout();
    auto r = init(settings);
    std::string out = testing::internal::GetCapturedStdout();
    // The lock stops the migration but not the opening, which must still succeed.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::string>(), (folder / "project.db").string());
    EXPECT_NE(out.find("[Chat] Failed to migrate project.db: database is locked"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(folder / "session.db"));
    ASSERT_TRUE(writer.exec("COMMIT"));
  }
  auto r = init(settings);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), (folder / "session.db").string());
  // The two rows from the log and the one committed after the first attempt: its text also matches
  // 'old message %'.
  EXPECT_EQ(messages_in(folder / "session.db"), 3);
  EXPECT_FALSE(fs::exists(folder / "project.db-wal"));
}

TEST_F(Migration, StrayLogBesideTheNewNameIsNotAdopted) {
  make_old_db(folder / "project.db", 2, false);
  { std::ofstream(folder / "session.db-wal") << "not this database's log"; }
  testing::internal::CaptureStdout();
  auto r = init();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), (folder / "project.db").string());
  // After the rename SQLite would look for a log named session.db-wal and find this foreign one,
  // so the move has to be refused before it starts.
  EXPECT_NE(out.find("[Chat] Failed to migrate project.db: session.db-wal exists without its database"),
            std::string::npos)
      << out;
  // Both rows are still readable under the old name, so refusing the move cost no data.
  EXPECT_EQ(messages_in(folder / "project.db"), 2);
}

}  // namespace
}  // namespace orbitane
