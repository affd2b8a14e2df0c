#pragma once
// The knowledge base's own connections to a session database (schema owned by the session store).
#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orbitane::kb {

// Opens the existing session database at `path` (never creating one, never reading the path as a
// URI) with foreign keys on and a 5,000 ms busy timeout, then switches it to WAL with synchronous
// NORMAL. Errors: "无法打开会话数据库: {cause}", "数据库参数设置失败: {cause}". A path holding a
// NUL byte is refused (it would reach SQLite cut short, naming another file).
Result<sqlite::Database> open_session_db(std::string_view path);

// The refusal of open_session_db for a path holding a NUL byte; commands that take a session
// database path check it before their first step.
Status session_db_path_ok(std::string_view path);

}  // namespace orbitane::kb
