/*
 * Exercises the SQLite wrapper against real files in temporary folders: connection settings,
 * opening races, binding, transactions, error texts and checkpoints. Database::open yields a
 * connection or an error text; prepared statements are then bound, stepped and read by column.
 * Several tests use two or more connections to one file, since locking shows only between
 * connections.
 */
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
using sqlite::Database;

// Returns the first column of the first row as text, whatever its stored type, so numeric settings
// compare as "1" or "5000". It also serves for ordinary one-value queries such as a count.
std::string pragma_text(Database& db, const char* sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  return st->column_text(0);
}

TEST(Sqlite, OpenAppliesSettings) {
  test::TempDir dir;
  auto db = Database::open(dir / "a.db");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(pragma_text(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma_text(*db, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(pragma_text(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma_text(*db, "PRAGMA busy_timeout"), "5000");

  // A second file is needed because WAL mode is stored in the database file and would carry over
  // from a.db.
  auto plain = Database::open(dir / "b.db", {.busy_timeout = std::chrono::milliseconds(7), .wal = false,
                                             .foreign_keys = false});
  ASSERT_TRUE(plain);
  EXPECT_EQ(pragma_text(*plain, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(pragma_text(*plain, "PRAGMA foreign_keys"), "0");
  EXPECT_EQ(pragma_text(*plain, "PRAGMA busy_timeout"), "7");
}

// Windows opening a new user's database at the same time: none of them is told it is locked.
TEST(Sqlite, ConnectionsOpeningANewFileAtOnceAllGetIt) {
  test::TempDir dir;
  constexpr int kConnections = 8;
  // A race may not show in one try, so each round starts over with a file that does not exist yet.
  for (int round = 0; round < 40; ++round) {
    const fs::path file = dir / ("r" + std::to_string(round) + ".db");
    std::atomic<int> ready{0};
    // Each thread writes only its own slot, so no lock is needed; the slots are read after all
    // threads have joined.
    std::vector<std::string> errors(kConnections);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      // The index is captured by value because the loop changes it while threads run. The counter
      // then holds every thread back until all eight have started, so that the opens overlap.
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kConnections) std::this_thread::yield();
        auto db = Database::open(file);
        if (!db) errors[i] = db.error();
        else if (std::string mode = pragma_text(*db, "PRAGMA journal_mode"); mode != "wal") errors[i] = mode;
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) ASSERT_EQ(e, "") << "round " << round;
  }
}

TEST(Sqlite, OpenWithoutCreatingLeavesAMissingPathAlone) {
  test::TempDir dir;
  for (auto access : {sqlite::Access::read_write, sqlite::Access::read_only}) {
    auto db = Database::open(dir / "missing.db", {.access = access});
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "unable to open database file");
  }
  // A failed open must leave nothing behind, neither a database nor a side file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Sqlite, NamesAreNeverReadAsUris) {
  test::TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // Restores the working folder even when an ASSERT returns early. Being declared after dir, it is
  // destroyed first, so the process has left the temporary folder before dir goes away.
  struct Back {
    fs::path p;
    ~Back() { fs::current_path(p); }
  } back{cwd};
  // As a URI this would open ./x read-only through its query part; as a name it is its own file.
  auto db = Database::open("file:x?mode=ro");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("CREATE TABLE t(a)"));
  EXPECT_TRUE(fs::exists(dir / "file:x?mode=ro"));
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(Sqlite, BoundValuesStayValues) {
  test::TempDir dir;
  auto db = Database::open(dir / "a.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(a TEXT, b INTEGER, c REAL, d)"));
  auto ins = db->prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(ins);
  const std::string hostile = "x'); DROP TABLE t; --";
  // 1 << 40 does not fit in 32 bits, so a narrowing bind or read would change it.
  ASSERT_TRUE(ins->bind_all(hostile, std::int64_t{1} << 40, 2.5, nullptr));
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(db->last_insert_rowid(), 1);
  EXPECT_EQ(db->changes(), 1);

  auto sel = db->prepare("SELECT a, b, c, d FROM t WHERE a = ?");
  ASSERT_TRUE(sel);
  // Parameters are numbered from 1, while the columns read below are numbered from 0.
  ASSERT_TRUE(sel->bind(1, hostile));
  auto row = sel->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->column_text(0), hostile);
  EXPECT_EQ(sel->column_int(1), std::int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(sel->column_double(2), 2.5);
  EXPECT_EQ(sel->column_type(3), sqlite::Type::null);
  EXPECT_EQ(sel->column_name(1), "b");
  // A successful step that holds false means the rows have ended; an error would be a failed
  // result instead.
  EXPECT_FALSE(*sel->step());

  // The empty text stays text, also from a view without storage.
  auto kind = db->prepare("SELECT typeof(?1), ?1 = ''");
  ASSERT_TRUE(kind);
  for (std::string_view empty : {std::string_view(), std::string_view("")}) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the second
    // pass needs this.
    kind->reset();
    // A default view has a null data pointer, which SQLite's own text binding would store as NULL;
    // typeof would then say "null".
    ASSERT_TRUE(kind->bind(1, empty));
    auto k = kind->step();
    ASSERT_TRUE(k && *k);
    EXPECT_EQ(kind->column_text(0), "text");
    EXPECT_EQ(kind->column_int(1), 1);
  }
}

TEST(Sqlite, TransactionCommitsOrRollsBack) {
  test::TempDir dir;
  auto db = Database::open(dir / "a.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(a)"));
  auto insert = [&] { return db->exec("INSERT INTO t VALUES (1)"); };
  EXPECT_TRUE(db->transaction(insert));
  // The insert succeeds before the failure, so a count of 1 below proves it was undone; without
  // the rollback it would be 2.
  auto failed = db->transaction([&]() -> Status {
    if (auto s = insert(); !s) return s;
    return fail("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "stop");
  EXPECT_EQ(pragma_text(*db, "SELECT count(*) FROM t"), "1");
}

TEST(Sqlite, ErrorsCarrySqliteMessages) {
  test::TempDir dir;
  auto db = Database::open(dir / "a.db");
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no such table: nowhere");
  auto batch = db->exec("CREATE TABLE t(a); CREATE TABLE t(a); CREATE TABLE u(a);");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), "table t already exists");
  EXPECT_FALSE(db->prepare("SELECT * FROM u"));  // the batch stopped at the failing statement
}

TEST(Sqlite, CheckpointEmptiesTheLogAndReportsALockedDatabase) {
  test::TempDir dir;
  auto a = Database::open(dir / "a.db");
  // The short timeout makes the locked checkpoint below fail after about 20 ms instead of the
  // default five seconds.
  auto b = Database::open(dir / "a.db", {.busy_timeout = std::chrono::milliseconds(20)});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec("CREATE TABLE t(a); INSERT INTO t VALUES (1);"));
  // The log must hold something first, or its size of 0 after the checkpoint would show nothing.
  EXPECT_GT(fs::file_size(dir / "a.db-wal"), 0u);
  ASSERT_TRUE(a->checkpoint());
  EXPECT_EQ(fs::file_size(dir / "a.db-wal"), 0u);

  // BEGIN IMMEDIATE takes the write lock at once, and it stays held until the COMMIT, so the other
  // connection's checkpoint cannot finish.
  ASSERT_TRUE(a->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2);"));
  auto locked = b->checkpoint();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "database is locked");
  ASSERT_TRUE(a->exec("COMMIT"));
}

}  // namespace
}  // namespace orbitane
