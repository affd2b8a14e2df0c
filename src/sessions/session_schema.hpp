#pragma once
// The session database's schema: one script of CREATE ... IF NOT EXISTS statements, run as a batch
// on every initialisation, then the column additions for databases of older versions.
#include <array>
#include <string>
#include <string_view>

namespace orbitane::sessions {

// Tables, the messages' full-text index with its triggers, then the indexes.
const std::string& session_schema();

// Each run on its own after the script; on a current database both fail (duplicate column), which
// is expected and ignored.
inline constexpr std::array<std::string_view, 2> kSessionColumnAdditions = {
    "ALTER TABLE document_chunks ADD COLUMN chapter_id TEXT",
    "ALTER TABLE document_chunks ADD COLUMN chunk_index INTEGER",
};

}  // namespace orbitane::sessions
