#pragma once
// A real session folder and database, made by the session store, and rows for its knowledge tables.
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "core/session_paths.hpp"
#include "core/sqlite.hpp"
#include "sessions/commands.hpp"

namespace orbitane::test {

// The session's database path as init_chat_dir answers it (folders and schema made).
inline std::filesystem::path make_session(const std::filesystem::path& root, const std::string& id,
                                          bool is_project = true) {
  Runtime rt{{.workers = 1, .blocking = 2}};
  std::promise<Result<Json>> answer;
  sessions::init_chat_dir(rt, id, is_project, root.string(), [&](Result<Json> r) { answer.set_value(std::move(r)); });
  auto r = answer.get_future().get();
  if (!r) throw std::runtime_error(r.error());
  return r->get<std::string>();
}

inline sqlite::Database open_db(const std::filesystem::path& file) {
  auto db = sqlite::Database::open(file, {.access = sqlite::Access::read_write});
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

inline void sql(sqlite::Database& db, const std::string& statement) {
  auto st = db.prepare(statement);
  ASSERT_TRUE(st) << st.error() << ": " << statement;
  auto r = st->run();
  ASSERT_TRUE(r) << r.error() << ": " << statement;
}

inline std::int64_t count(sqlite::Database& db, const std::string& query) {
  auto st = db.prepare(query);
  EXPECT_TRUE(st) << st.error();
  EXPECT_TRUE(*st->step());
  return st->column_int(0);
}

}  // namespace orbitane::test
