#pragma once
// Helpers of the session-store tests: running the asynchronous initialisers to completion, the
// sqlite3 command-line tool, rows written the way the interface writes them.
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "sessions/commands.hpp"

namespace orbitane::test {

// Waits short so that retry tests take milliseconds.
inline sessions::StoreSettings fast_settings() {
  sessions::StoreSettings s;
  s.retry_delay = std::chrono::milliseconds(20);
  s.busy_timeout = std::chrono::milliseconds(2000);
  return s;
}

// Starts an asynchronous command body with a reply and waits for that reply.
template <class Start>
Result<Json> await_reply(Start&& start) {
  auto done = std::make_shared<std::promise<Result<Json>>>();
  auto answer = done->get_future();
  start([done](Result<Json> r) { done->set_value(std::move(r)); });
  return answer.get();
}

inline Result<Json> init_chat(Runtime& rt, const std::string& id, bool is_project, const std::filesystem::path& root,
                              sessions::StoreSettings settings = fast_settings()) {
  return await_reply([&](sessions::Reply reply) {
    sessions::init_chat_dir(rt, id, is_project, root.string(), std::move(reply), std::move(settings));
  });
}

// Standard output of a shell command.
inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// `.schema` of a database as the sqlite3 tool prints it, white space normalised so that two scripts
// that differ only in layout compare equal.
inline std::string cli_schema(const std::filesystem::path& db) {
  std::string raw = run_capture("sqlite3 -batch '" + db.string() + "' .schema");
  std::string collapsed;
  for (char c : raw) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += c;
  }
  auto tight = [](char c) { return c == '(' || c == ')' || c == ',' || c == ';'; };
  std::string out;
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    char c = collapsed[i];
    if (c == ' ' && ((i > 0 && tight(collapsed[i - 1])) || (i + 1 < collapsed.size() && tight(collapsed[i + 1])))) {
      continue;
    }
    out += c;
    if (c == ';') out += '\n';
  }
  return out;
}

// A database made by the sqlite3 tool from a fixture script.
inline std::filesystem::path cli_database(const std::filesystem::path& dir, const std::string& fixture) {
  auto db = dir / (fixture + ".db");
  std::string script = std::string(ORBITANE_SOURCE_DIR) + "/tests/sessions/fixtures/" + fixture;
  run_capture("sqlite3 -batch '" + db.string() + "' < '" + script + "'");
  return db;
}

inline sqlite::Database open_db(const std::filesystem::path& file) {
  auto db = sqlite::Database::open(file, {.foreign_keys = false});
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

// Inserts a message as the interface does; answers its id.
inline std::int64_t add_message(sqlite::Database& db, const std::string& chat_id, const std::string& content,
                                const char* metadata = "{}") {
  auto st = db.prepare("INSERT INTO ai_messages (chat_id, role, content, metadata, created_at) VALUES (?, 'user', ?, ?, 1700000000)");
  EXPECT_TRUE(st) << st.error();
  Status s = metadata ? st->bind_all(chat_id, content, std::string_view(metadata)) : st->bind_all(chat_id, content, nullptr);
  EXPECT_TRUE(s);
  auto r = st->run();
  EXPECT_TRUE(r) << r.error();
  return db.last_insert_rowid();
}

inline std::int64_t count_rows(sqlite::Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  return st->column_int(0);
}

}  // namespace orbitane::test
