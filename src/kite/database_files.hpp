#pragma once
// SQLite database files of a session folder as the package tools handle them: a consistent copy
// made with SQLite's backup API while other connections keep writing, and a check of a database
// that came out of a package. Every connection opened here is defensive: the schema is not trusted
// (no function or virtual table runs on the schema's behalf) and nothing can corrupt the file
// through writable system tables.
#include <filesystem>

#include "core/result.hpp"

namespace orbitane::kite {

// True when the regular file starts with the SQLite header ("SQLite format 3\0").
bool is_database_file(const std::filesystem::path& file);

// True when `file` is the write-ahead log, shared-memory or rollback journal of a database file
// beside it ("<db>-wal", "<db>-shm", "<db>-journal").
bool is_database_companion(const std::filesystem::path& file);

// Copies the database `source` into the new file `target` in one read transaction: the copy holds
// every committed change up to one moment and needs no log beside it. Error: SQLite's text.
Status snapshot_database(const std::filesystem::path& source, const std::filesystem::path& target);

// Opens `file` and runs SQLite's quick check over it. Error: SQLite's text, or the first problem
// the check reports.
Status check_database(const std::filesystem::path& file);

}  // namespace orbitane::kite
