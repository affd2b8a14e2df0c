// The SQL plug-in through the real bridge, on real database files.
#include <gtest/gtest.h>

#include "app/plugins/sql_plugin.hpp"
#include "core/sqlite.hpp"
#include "plugin_fixture.hpp"

namespace orbitane::app {
namespace {

namespace fs = std::filesystem;

class Sql : public PluginTest {
 protected:
  std::string db() const { return "sqlite:" + (data_.path() / "user" / "database.sqlite").string(); }
  void SetUp() override {
    PluginTest::SetUp();
    fs::create_directories(data_.path() / "user");
  }
};

TEST_F(Sql, TwoWindowsOnOneDatabaseOneClosesTheOtherGoesOn) {
  EXPECT_EQ(value("plugin:sql|load", {{"db", db()}}, "main"), db());
  EXPECT_EQ(value("plugin:sql|load", {{"db", db()}}, "workbench-a"), db());
  EXPECT_EQ(value("plugin:sql|execute", {{"db", db()}, {"query", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"}}),
            Json::array({0, 0}));
  EXPECT_EQ(value("plugin:sql|close", {{"db", db()}}, "workbench-a"), true);
  EXPECT_EQ(value("plugin:sql|execute", {{"db", db()}, {"query", "INSERT INTO t (v) VALUES ($1), ($2)"}, {"values", {"a", "b"}}}),
            Json::array({2, 2}));
  EXPECT_EQ(value("plugin:sql|close", {{"db", db()}}, "workbench-a"), false);
  EXPECT_EQ(value("plugin:sql|select", {{"db", db()}, {"query", "SELECT count(*) AS n FROM t"}}), Json::parse(R"([{"n":2}])"));
  // Each window has its own connection: a transaction of one takes in nothing of another's.
  EXPECT_EQ(value("plugin:sql|execute", {{"db", db()}, {"query", "BEGIN; INSERT INTO t (v) VALUES ('pending')"}}),
            Json::array({1, 3}));
  EXPECT_EQ(value("plugin:sql|select", {{"db", db()}, {"query", "SELECT count(*) AS n FROM t"}}, "tray"),
            Json::parse(R"([{"n":2}])"));
  EXPECT_EQ(app().state<plugins::SqlDatabases>()->open_count(), 2u);  // main's and the tray's
  EXPECT_EQ(value("plugin:sql|execute", {{"db", db()}, {"query", "ROLLBACK"}}), Json::array({0, 3}));
  EXPECT_EQ(value("plugin:sql|close", {{"db", db()}}, "tray"), true);
  EXPECT_EQ(value("plugin:sql|close", {{"db", db()}}, "main"), true);
  EXPECT_EQ(value("plugin:sql|select", {{"db", db()}, {"query", "SELECT 1"}}), "error: database " + db() + " not loaded");
  EXPECT_EQ(app().state<plugins::SqlDatabases>()->open_count(), 0u);
}

TEST_F(Sql, ValuesStayDataAndMapBothWays) {
  ASSERT_EQ(value("plugin:sql|load", {{"db", db()}}), db());
  ASSERT_EQ(value("plugin:sql|execute",
                  {{"db", db()}, {"query", "CREATE TABLE v (a TEXT, b INTEGER, c, d, e, f, g); CREATE TABLE keep (x)"}}),
            Json::array({0, 0}));
  const std::string hostile = "it's \"quoted\"'); DROP TABLE keep; --";
  const std::int64_t big = std::int64_t{1} << 60;
  EXPECT_EQ(value("plugin:sql|execute", {{"db", db()},
                                         {"query", "INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?)"},
                                         {"values", {hostile, big, 1.5, true, nullptr, {{"k", "v"}}, 9007199254740993u}}}),
            Json::array({1, 1}));
  // Columns come in the statement's order, not sorted.
  Reply r = call("plugin:sql|select", {{"db", db()}, {"query", "SELECT g, f, e, d, c, b, a FROM v"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"([{"g":"9007199254740993","f":"{\"k\":\"v\"}","e":null,"d":1,"c":1.5,"b":"1152921504606846976","a":)" +
                        Json(hostile).dump() + "}]");
  EXPECT_EQ(value("plugin:sql|select", {{"db", db()}, {"query", "SELECT count(*) AS n FROM keep"}}), Json::parse(R"([{"n":0}])"));
  // A big integer sent back as its text finds its row.
  EXPECT_EQ(value("plugin:sql|select", {{"db", db()}, {"query", "SELECT a = ?1 AS same, b = ?2 AS big FROM v"},
                                         {"values", {hostile, "1152921504606846976"}}}),
            Json::parse(R"([{"same":1,"big":1}])"));
  EXPECT_EQ(value("plugin:sql|select", {{"db", db()}, {"query", "SELECT x'00ff' AS blob, 2 AS n"}}),
            Json::parse(R"([{"blob":[0,255],"n":2}])"));
}

TEST_F(Sql, ConnectionSettingsAndTheNameIsAlwaysAPlainFile) {
  ASSERT_EQ(value("plugin:sql|load", {{"db", db()}}), db());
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
  EXPECT_EQ(value("plugin:sql|execute", {{"db", db()}, {"query", "INSERT INTO c VALUES ('none')"}}),
            "error: error returned from database: FOREIGN KEY constraint failed");

  // "?mode=ro" and "file:" are part of the name, never options.
  const fs::path odd = data_.path() / "user" / "x.db?mode=ro";
  const std::string odd_db = "sqlite:" + odd.string();
  ASSERT_EQ(value("plugin:sql|load", {{"db", odd_db}}), odd_db);
  EXPECT_EQ(value("plugin:sql|execute", {{"db", odd_db}, {"query", "CREATE TABLE w (x)"}}), Json::array({0, 0}));
  EXPECT_TRUE(fs::exists(odd));
  const std::string relative = "sqlite:file:orbitane.db?mode=memory";
  ASSERT_EQ(value("plugin:sql|load", {{"db", relative}}), relative);
  EXPECT_EQ(value("plugin:sql|execute", {{"db", relative}, {"query", "CREATE TABLE w (x)"}}), Json::array({0, 0}));
  EXPECT_TRUE(fs::exists(app().app_data_dir() / "file:orbitane.db?mode=memory"));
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

}  // namespace
}  // namespace orbitane::app
