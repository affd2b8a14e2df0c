// The SQL plug-in through the real bridge, on real database files.
#include <gtest/gtest.h>

#include "app/plugins/sql_plugin.hpp"
#include "core/sqlite.hpp"
#include "plugin_fixture.hpp"

namespace orbitane::app {
namespace {

namespace fs = std::filesystem;

// Gives each test an assembled app and a "user" folder for its database. The folder is made here,
// after the base class has set up the app. The tests name the database by the text from db() in
// each command, and the window a call comes from decides which connection it uses.
class Sql : public PluginTest {
 protected:
  std::string db() const { return "sqlite:" + (data_.path() / "user" / "database.sqlite").string(); }
  void SetUp() override {
    PluginTest::SetUp();
    fs::create_directories(data_.path() / "user");
  }
};

// Follows connections window by window: "main" and "workbench-a" load the same file, one closes
// it, and a third window reads it without having loaded it.
TEST_F(Sql, TwoWindowsOnOneDatabaseOneClosesTheOtherGoesOn) {
  EXPECT_EQ(value("plugin:sql|load", {{"db", db()}}, "main"), db());
  EXPECT_EQ(value("plugin:sql|load", {{"db", db()}}, "workbench-a"), db());
  // "execute" answers the number of changed rows and the last inserted row id. Creating a table
  // changes no row and inserts none, so both are 0.
  EXPECT_EQ(value("plugin:sql|execute", {{"db", db()}, {"query", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"}}),
            Json::array({0, 0}));
  EXPECT_EQ(value("plugin:sql|close", {{"db", db()}}, "workbench-a"), true);
  // Two rows are added with ids 1 and 2, so the answer is 2 changes and last id 2. It also shows
  // that the other window's close left main's connection working.
  EXPECT_EQ(value("plugin:sql|execute", {{"db", db()}, {"query", "INSERT INTO t (v) VALUES ($1), ($2)"}, {"values", {"a", "b"}}}),
            Json::array({2, 2}));
  // Closing twice answers false rather than an error: the database is still loaded for "main", but
  // this window has nothing left to close.
  EXPECT_EQ(value("plugin:sql|close", {{"db", db()}}, "workbench-a"), false);
  EXPECT_EQ(value("plugin:sql|select", {{"db", db()}, {"query", "SELECT count(*) AS n FROM t"}}), Json::parse(R"([{"n":2}])"));
  // Each window has its own connection: a transaction of one takes in nothing of another's.
  EXPECT_EQ(value("plugin:sql|execute", {{"db", db()}, {"query", "BEGIN; INSERT INTO t (v) VALUES ('pending')"}}),
            Json::array({1, 3}));
  // The tray never called "load". A database that another window has loaded gets a connection for
  // a new window at its first use, and that connection does not see main's uncommitted third row.
  EXPECT_EQ(value("plugin:sql|select", {{"db", db()}, {"query", "SELECT count(*) AS n FROM t"}}, "tray"),
            Json::parse(R"([{"n":2}])"));
  EXPECT_EQ(app().state<plugins::SqlDatabases>()->open_count(), 2u);  // main's and the tray's
  // A rollback changes no rows, but SQLite does not take back the last row id, so it stays 3
  // although that row is gone.
  EXPECT_EQ(value("plugin:sql|execute", {{"db", db()}, {"query", "ROLLBACK"}}), Json::array({0, 3}));
  EXPECT_EQ(value("plugin:sql|close", {{"db", db()}}, "tray"), true);
  EXPECT_EQ(value("plugin:sql|close", {{"db", db()}}, "main"), true);
  // Once the last connection is closed the database is no longer known, so a window must load it
  // again before using it.
  EXPECT_EQ(value("plugin:sql|select", {{"db", db()}, {"query", "SELECT 1"}}), "error: database " + db() + " not loaded");
  EXPECT_EQ(app().state<plugins::SqlDatabases>()->open_count(), 0u);
}

TEST_F(Sql, ValuesStayDataAndMapBothWays) {
  ASSERT_EQ(value("plugin:sql|load", {{"db", db()}}), db());
  ASSERT_EQ(value("plugin:sql|execute",
                  {{"db", db()}, {"query", "CREATE TABLE v (a TEXT, b INTEGER, c, d, e, f, g); CREATE TABLE keep (x)"}}),
            Json::array({0, 0}));
  // Pasted into the statement, this text would close its string and drop the table "keep". The
  // count on "keep" further down shows that the table is still there.
  const std::string hostile = "it's \"quoted\"'); DROP TABLE keep; --";
  // 2 to the power 60, which is 1152921504606846976. It is above 2 to the power 53, the limit up
  // to which a page's numbers hold every integer exactly, so it is read back as text.
  const std::int64_t big = std::int64_t{1} << 60;
  // The values go in by their JSON type: true is stored as 1, null as NULL, and the object as its
  // compact JSON text. The last one is 2 to the power 53 plus 1, the first integer a double cannot
  // hold.
  EXPECT_EQ(value("plugin:sql|execute", {{"db", db()},
                                         {"query", "INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?)"},
                                         {"values", {hostile, big, 1.5, true, nullptr, {{"k", "v"}}, 9007199254740993u}}}),
            Json::array({1, 1}));
  // Columns come in the statement's order, not sorted.
  Reply r = call("plugin:sql|select", {{"db", db()}, {"query", "SELECT g, f, e, d, c, b, a FROM v"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The raw body is compared, so that the order of the columns counts as well as their values.
  EXPECT_EQ(r.body, R"([{"g":"9007199254740993","f":"{\"k\":\"v\"}","e":null,"d":1,"c":1.5,"b":"1152921504606846976","a":)" +
                        Json(hostile).dump() + "}]");
  EXPECT_EQ(value("plugin:sql|select", {{"db", db()}, {"query", "SELECT count(*) AS n FROM keep"}}), Json::parse(R"([{"n":0}])"));
  // A big integer sent back as its text finds its row.
  EXPECT_EQ(value("plugin:sql|select", {{"db", db()}, {"query", "SELECT a = ?1 AS same, b = ?2 AS big FROM v"},
                                         {"values", {hostile, "1152921504606846976"}}}),
            Json::parse(R"([{"same":1,"big":1}])"));
  // A blob is answered as a list of its byte values, here 0 and 255. A small integer stays a
  // number.
  EXPECT_EQ(value("plugin:sql|select", {{"db", db()}, {"query", "SELECT x'00ff' AS blob, 2 AS n"}}),
            Json::parse(R"([{"blob":[0,255],"n":2}])"));
}

TEST_F(Sql, ConnectionSettingsAndTheNameIsAlwaysAPlainFile) {
  ASSERT_EQ(value("plugin:sql|load", {{"db", db()}}), db());
  // Read through the plug-in itself, because foreign_keys, busy_timeout and trusted_schema belong
  // to a connection and not to the file. Another connection could show other values.
  Json pragmas = value("plugin:sql|select", {{"db", db()},
                                             {"query", "SELECT (SELECT foreign_keys FROM pragma_foreign_keys) AS fk, "
                                                       "(SELECT journal_mode FROM pragma_journal_mode) AS wal, "
                                                       "(SELECT timeout FROM pragma_busy_timeout) AS busy, "
                                                       "(SELECT trusted_schema FROM pragma_trusted_schema) AS trusted"}});
  EXPECT_EQ(pragmas, Json::parse(R"([{"fk":1,"wal":"wal","busy":5000,"trusted":0}])"));
  ASSERT_EQ(value("plugin:sql|execute", {{"db", db()},
                                         {"query", "CREATE TABLE p (id TEXT PRIMARY KEY); "
                                                   "CREATE TABLE c (p TEXT REFERENCES p(id) ON DELETE CASCADE)"}}),
            Json::array({0, 0}));
  // There is no row "none" in p. SQLite enforces the reference only on connections where foreign
  // keys are turned on, so this failure shows the setting at work.
  EXPECT_EQ(value("plugin:sql|execute", {{"db", db()}, {"query", "INSERT INTO c VALUES ('none')"}}),
            "error: error returned from database: FOREIGN KEY constraint failed");

  // "?mode=ro" and "file:" are part of the name, never options.
  const fs::path odd = data_.path() / "user" / "x.db?mode=ro";
  const std::string odd_db = "sqlite:" + odd.string();
  ASSERT_EQ(value("plugin:sql|load", {{"db", odd_db}}), odd_db);
  EXPECT_EQ(value("plugin:sql|execute", {{"db", odd_db}, {"query", "CREATE TABLE w (x)"}}), Json::array({0, 0}));
  // The file carries the whole name, question mark included. Read as an option, "mode=ro" would
  // have kept the table from being created.
  EXPECT_TRUE(fs::exists(odd));
  // A relative name is placed in the app's data folder. Read as a URI it would be a database in
  // memory and leave no file behind.
  const std::string relative = "sqlite:file:orbitane.db?mode=memory";
  ASSERT_EQ(value("plugin:sql|load", {{"db", relative}}), relative);
  EXPECT_EQ(value("plugin:sql|execute", {{"db", relative}, {"query", "CREATE TABLE w (x)"}}), Json::array({0, 0}));
  EXPECT_TRUE(fs::exists(app().app_data_dir() / "file:orbitane.db?mode=memory"));
  // Addresses without the scheme or without a name fail at "load". For a statement with two "?"
  // and one value, the message names parameter 2, the first without a value. Closing an address
  // nobody has loaded is an error, unlike a window's second close, which answers false.
  struct Case {
    std::string command;
    Json args;
    Json answer;
  } cases[] = {
      {"plugin:sql|load", {{"db", "/abs/no-scheme.db"}}, "error: invalid connection url: /abs/no-scheme.db"},
      {"plugin:sql|load", {{"db", "sqlite:"}}, "error: invalid connection url: sqlite:"},
      {"plugin:sql|execute", {{"db", db()}, {"query", "SELECT ?, ?"}, {"values", {1}}},
       "error: error returned from database: the statement's parameter 2 has no value (1 given)"},
      {"plugin:sql|execute", {{"db", db()}, {"query", "SELEC 1"}}, "error: error returned from database: near \"SELEC\": syntax error"},
      {"plugin:sql|close", {{"db", "sqlite:/never/loaded.db"}}, "error: database sqlite:/never/loaded.db not loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
}

// The cases run in order on one connection and build on each other. The table f is created by a
// text that then fails, and a later case inserts into it.
TEST_F(Sql, PageSqlCannotReachNativeStateOrFilesOutsideItsFolders) {
  ASSERT_EQ(value("plugin:sql|load", {{"db", db()}}), db());
  // A second folder, outside those that page SQL may use. It must still be empty at the end.
  test::TempDir outside;
  const fs::path user = data_.path() / "user";
  // A path through this link begins inside the user folder but leads outside, so comparing the
  // text of the path alone would admit it.
  fs::create_symlink(outside.path(), user / "link");
  const std::string out = outside.path().string(), in = user.string(), app_dir = app().app_data_dir().string();
  const std::string refused = "error: error returned from database: not authorized";
  // The message repeats the function name as the statement wrote it, so the upper-case spelling
  // has its own expected text.
  auto refused_function = [](std::string_view f) {
    return "error: error returned from database: not authorized to use function: " + std::string(f);
  };
  // A marker, not an expected answer. The change count and row id depend on the cases before, so
  // for these only the shape of the answer is checked.
  const Json ran = "ran";  // any [changes, row id]
  struct Case {
    std::string query;
    Json values;
    Json answer;
  } cases[] = {
      // The one-argument form answers the tokenizer's address, the two-argument form installs one.
      {"SELECT hex(fts3_tokenizer('simple')) AS p", Json::array(), refused_function("fts3_tokenizer")},
      {"SELECT fts3_tokenizer('mine', x'4141414141414141')", Json::array(), refused_function("fts3_tokenizer")},
      {"SELECT load_extension('/nowhere/lib.so')", Json::array(), refused_function("load_extension")},
      {"SELECT LOAD_EXTENSION('/nowhere/lib.so')", Json::array(), refused_function("LOAD_EXTENSION")},
      {"CREATE VIEW v AS SELECT fts3_tokenizer('simple') AS p; SELECT * FROM v", Json::array(),
       "error: error returned from database: unsafe use of fts3_tokenizer()"},
      {"SELECT readfile('/etc/passwd')", Json::array(), "error: error returned from database: no such function: readfile"},
      {"ATTACH '" + out + "/o.db' AS o", Json::array(), refused},
      {"ATTACH ? AS o", Json::array({out + "/o.db"}), refused},
      {"ATTACH '" + in + "/link/o.db' AS o", Json::array(), refused},
      {"ATTACH '" + in + "/../../" + outside.path().filename().string() + "/o.db' AS o", Json::array(), refused},
      {"ATTACH '" + in + "/../" + outside.path().filename().string() + "/o.db' AS o", Json::array(), refused},
      {"ATTACH 'file:" + in + "/u.db?vfs=unix-none' AS o", Json::array(), refused},
      {"VACUUM INTO '" + out + "/copy.db'", Json::array(), "error: error returned from database: authorization denied"},
      {"PRAGMA temp_store_directory = '" + out + "'", Json::array(), refused},
      {"PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE x (y)'", Json::array(),
       "error: error returned from database: table sqlite_master may not be modified"},
      {"CREATE VIRTUAL TABLE f USING fts5(body); INSERT INTO f_data VALUES (99, x'00')", Json::array(),
       "error: error returned from database: table f_data may not be modified"},
      // What a page's own databases need keeps working.
      {"ATTACH ':memory:' AS m; CREATE TABLE m.t (x); DETACH m", Json::array(), ran},
      {"ATTACH '" + in + "/side.db' AS s; CREATE TABLE s.t (x); DETACH s", Json::array(), ran},
      {"ATTACH '" + app_dir + "/other.db' AS a; DETACH a", Json::array(), ran},
      {"VACUUM INTO '" + in + "/copy.db'", Json::array(), ran},
      {"INSERT INTO f (body) VALUES ('数据库 向量'), ('plain words')", Json::array(), ran},
  };
  for (const auto& c : cases) {
    // A text may hold several statements, run one after another. What succeeded before the failing
    // one stays, which is how f outlives its refused write to f_data.
    Json answer = value("plugin:sql|execute", {{"db", db()}, {"query", c.query}, {"values", c.values}});
    if (c.answer == ran) {
      EXPECT_TRUE(answer.is_array()) << c.query << ": " << answer.dump();
    } else {
      EXPECT_EQ(answer, c.answer) << c.query;
    }
  }
  // Opening a database can already create its file, so an empty folder shows that the refused
  // statements did not get even that far.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(fs::exists(user / "side.db"));
  EXPECT_TRUE(fs::exists(user / "copy.db"));
  // The second inserted row has row id 2. Finding it by a word shows that the full-text index
  // still works after the refused write to its table.
  EXPECT_EQ(value("plugin:sql|select", {{"db", db()}, {"query", "SELECT rowid AS id FROM f WHERE f MATCH 'plain'"}}),
            Json::parse(R"([{"id":2}])"));
}

// Compares the answer's raw text with what the JSON library writes for the same rows, so that
// spacing, escapes, number forms and column order all have to agree.
TEST_F(Sql, RowsAreWrittenAsTheirJsonValuesWouldBe) {
  ASSERT_EQ(value("plugin:sql|load", {{"db", db()}}), db());
  // Values whose text is easy to get wrong: 0.1 has no exact binary form, -0.0 must keep its sign,
  // 1.0 must stay a real, and the last is the lowest finite double.
  const double reals[] = {0.1, 1.0, -0.0, 1e20, 1e-7, 1e15, 1e16, 123456789012345680.0, 2.5e-300, -1.7976931348623157e308};
  // A name used twice keeps its first place and takes the last value, so 1, 2, 3 under a, b, a
  // gives a 3 and b 2. Integers up to 9007199254740992 either side of zero stay numbers, and one
  // further they become text. A byte that is not valid UTF-8 becomes the replacement character,
  // and infinity becomes null.
  struct Case {
    std::string query;
    OrderedJson rows;
  } cases[] = {
      {"SELECT 1 AS a, 2 AS b, 3 AS a", OrderedJson::parse(R"([{"a":3,"b":2}])")},
      {"SELECT 'q\"b\\n\n\t\r\b\f' || char(1) || char(31) || char(127) || ' é 数' AS t",
       OrderedJson::array({{{"t", "q\"b\\n\n\t\r\b\f\x01\x1f\x7f é 数"}}})},
      {"SELECT CAST(x'61ff62' AS TEXT) AS bad", OrderedJson::array({{{"bad", "a\xEF\xBF\xBD" "b"}}})},
      {"SELECT 'a' || char(0) || 'b' AS nul, '' AS empty", OrderedJson::array({{{"nul", std::string("a\0b", 3)}, {"empty", ""}}})},
      {"SELECT 9007199254740993 AS big, -9007199254740993 AS neg, 9007199254740992 AS edge",
       OrderedJson::parse(R"([{"big":"9007199254740993","neg":"-9007199254740993","edge":9007199254740992}])")},
      {"SELECT -9223372036854775808 AS lo, 9223372036854775807 AS hi, -0 AS z, -9007199254740992 AS nedge",
       OrderedJson::parse(R"([{"lo":"-9223372036854775808","hi":"9223372036854775807","z":0,"nedge":-9007199254740992}])")},
      {"SELECT x'00ff' AS b, x'' AS e, NULL AS n, 9e999 AS inf", OrderedJson::parse(R"([{"b":[0,255],"e":[],"n":null,"inf":null}])")},
      {"SELECT 1 AS x; SELECT 2 AS \"y\"\"z\"", OrderedJson::parse(R"([{"x":1},{"y\"z":2}])")},
      {"SELECT 1 WHERE 0", OrderedJson::array()},
  };
  // Each real as the JSON library writes a double.
  for (double d : reals) {
    // The number is bound as a value and not written into the statement, so SQLite's reading of
    // number text plays no part.
    Reply r = call("plugin:sql|select", {{"db", db()}, {"query", "SELECT ?1 AS r"}, {"values", Json::array({d})}});
    EXPECT_EQ(r.body, to_compact(OrderedJson::array({{{"r", d}}}))) << d;
  }
  for (const auto& c : cases) {
    // "values" is left out here, which is allowed for a statement without parameters. Two SELECTs
    // in one text put their rows into one list, and a query without rows gives an empty list.
    Reply r = call("plugin:sql|select", {{"db", db()}, {"query", c.query}});
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.body, to_compact(c.rows)) << c.query;
  }
}

// The same text sent again runs as if compiled anew: new values only, the schema as it is now,
// after a failed run too, and a file it attaches is checked against where its name leads at each run.
TEST_F(Sql, ATextSentAgainRunsAsIfNew) {
  ASSERT_EQ(value("plugin:sql|load", {{"db", db()}}), db());
  auto exec = [&](const std::string& q, Json values = Json::array()) {
    return value("plugin:sql|execute", {{"db", db()}, {"query", q}, {"values", values}});
  };
  auto select = [&](const std::string& q, Json values = Json::array()) {
    return value("plugin:sql|select", {{"db", db()}, {"query", q}, {"values", values}});
  };
  ASSERT_EQ(exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"), Json::array({0, 0}));
  // One string used for each insert below, so that the runs share the same text and differ only in
  // their values.
  const std::string insert = "INSERT INTO t (id, v) VALUES (?1, ?2)";
  EXPECT_EQ(exec(insert, {1, "a"}), Json::array({1, 1}));
  // The id 1 is taken. The failed run must leave nothing behind that would disturb the next run of
  // this text.
  EXPECT_EQ(exec(insert, {1, "b"}), "error: error returned from database: UNIQUE constraint failed: t.id");
  // The run before gave "b" for ?2. It is not carried over: a missing value is an error even if
  // the text had one last time.
  EXPECT_EQ(exec(insert, {2}), "error: error returned from database: the statement's parameter ?2 has no value (1 given)");
  // A null that was given counts as a value, so this gets past the parameter check and fails at
  // the column's constraint instead.
  EXPECT_EQ(exec(insert, {2, nullptr}), "error: error returned from database: NOT NULL constraint failed: t.v");
  // After three failures in a row the same text inserts normally: one change, row id 2.
  EXPECT_EQ(exec(insert, {2, "b"}), Json::array({1, 2}));
  const std::string all = "SELECT * FROM t ORDER BY id";
  EXPECT_EQ(select(all), Json::parse(R"([{"id":1,"v":"a"},{"id":2,"v":"b"}])"));
  // Altering the table changes no rows, and the last row id is still the 2 of the insert before.
  ASSERT_EQ(exec("ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 7"), Json::array({0, 2}));
  // The star now includes the new column, with its default 7 in the rows that were there before. A
  // column list remembered from the first run would miss it.
  EXPECT_EQ(select(all), Json::parse(R"([{"id":1,"v":"a","w":7},{"id":2,"v":"b","w":7}])"));
  // More texts than are kept, then the first again.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(select("SELECT " + std::to_string(i) + " AS n"), Json::parse(R"([{"n":)" + std::to_string(i) + "}]"));
  EXPECT_EQ(select(all + " LIMIT ?", {1}), Json::parse(R"([{"id":1,"v":"a","w":7}])"));
  // The same text with a limit of 5 gives both rows. With the 1 of the run before it would give
  // only one.
  EXPECT_EQ(select(all + " LIMIT ?", {5}).size(), 2u);
  // A read left no snapshot open: another connection can checkpoint the whole log.
  EXPECT_TRUE(sqlite::Database::open(data_.path() / "user" / "database.sqlite").value().checkpoint());
  // Nothing kept holds the table; once it is gone its statements fail as a new one would.
  ASSERT_EQ(exec("DROP TABLE t"), Json::array({0, 2}));
  // The values are good and the id is free, so only the missing table can make this fail.
  EXPECT_EQ(exec(insert, {3, "c"}), "error: error returned from database: no such table: t");
  EXPECT_EQ(select(all), "error: error returned from database: no such table: t");

  test::TempDir outside;
  const fs::path user = data_.path() / "user";
  fs::create_directories(user / "side");
  // The link first leads to a folder inside the user folder, so the copy through it is allowed.
  fs::create_symlink(user / "side", user / "link");
  // The path names the link and not the folder behind it, so the text stays the same when the link
  // is pointed elsewhere.
  const std::string copy = "VACUUM INTO '" + (user / "link" / "copy.db").string() + "'";
  EXPECT_TRUE(exec(copy).is_array());
  EXPECT_TRUE(fs::exists(user / "side" / "copy.db"));
  fs::remove(user / "link");
  // The same name now leads outside. A decision remembered from the first run would let the second
  // copy through.
  fs::create_symlink(outside.path(), user / "link");
  EXPECT_EQ(exec(copy), "error: error returned from database: authorization denied");
  // The refused copy did not even create an empty file.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace orbitane::app
