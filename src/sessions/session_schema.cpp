/*
 * Builds the SQL script that gives a session database its tables, full-text index and ordinary
 * indexes. The pieces are joined in dependency order: ai_messages comes before the full-text part
 * made for it, and the tables before the indexes on them. Existing tables are left untouched, so a
 * column added only to a CREATE statement does not reach databases that already have the table;
 * those need an entry in kSessionColumnAdditions too.
 */
#include "sessions/session_schema.hpp"

#include "sessions/fts_index.hpp"

namespace orbitane::sessions {

// The knowledge base, the gateway and the interface (through its own connection) read these tables;
// keep names, columns and their order as they are.
const std::string& session_schema() {
  // Built once, on the first call, and kept until the process ends, so the returned reference
  // stays valid. SQLite applies the ON DELETE CASCADE clauses only on connections with foreign
  // keys switched on, and store_connection leaves them off: deleting a graph node there keeps its
  // edges. The CHECK on role lets NULL through, because a check that yields NULL does not fail.
  static const std::string script = std::string(R"sql(
CREATE TABLE IF NOT EXISTS chat_sessions (
    id TEXT PRIMARY KEY,
    title TEXT,
    summary TEXT,
    metadata TEXT,
    created_at INTEGER,
    updated_at INTEGER
);

CREATE TABLE IF NOT EXISTS ai_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    chat_id TEXT NOT NULL,
    role TEXT CHECK(role IN ('user', 'assistant', 'system')),
    content TEXT,
    metadata TEXT,
    created_at INTEGER
);

CREATE TABLE IF NOT EXISTS document_chunks (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    file_path TEXT,
    content TEXT,
    metadata TEXT,
    chapter_id TEXT,
    chunk_index INTEGER,
    created_at INTEGER
);

CREATE TABLE IF NOT EXISTS kb_books (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    title TEXT NOT NULL,
    author TEXT,
    metadata TEXT,
    created_at INTEGER
);

CREATE TABLE IF NOT EXISTS kb_chapters (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    chapter_title TEXT NOT NULL,
    chapter_order INTEGER,
    metadata TEXT,
    FOREIGN KEY(book_id) REFERENCES kb_books(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS graph_nodes (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT,
    description TEXT,
    file_path TEXT,
    metadata TEXT,
    x REAL,
    y REAL,
    weight INTEGER DEFAULT 1,
    created_at INTEGER
);

CREATE TABLE IF NOT EXISTS graph_edges (
    source_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    relation TEXT,
    description TEXT,
    project_id TEXT NOT NULL,
    weight INTEGER DEFAULT 1,
    metadata TEXT,
    PRIMARY KEY (source_id, target_id, relation),
    FOREIGN KEY(source_id) REFERENCES graph_nodes(id) ON DELETE CASCADE,
    FOREIGN KEY(target_id) REFERENCES graph_nodes(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS chunk_node_map (
    chunk_id TEXT NOT NULL,
    node_id TEXT NOT NULL,
    PRIMARY KEY (chunk_id, node_id),
    FOREIGN KEY(chunk_id) REFERENCES document_chunks(id) ON DELETE CASCADE,
    FOREIGN KEY(node_id) REFERENCES graph_nodes(id) ON DELETE CASCADE
);
)sql") +
                                    fts_index_sql("ai_messages") + R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_chat_id ON ai_messages(chat_id);
CREATE INDEX IF NOT EXISTS idx_chunks_project_id ON document_chunks(project_id);
CREATE INDEX IF NOT EXISTS idx_nodes_project_id ON graph_nodes(project_id);
CREATE INDEX IF NOT EXISTS idx_edges_project_id ON graph_edges(project_id);
)sql";
  return script;
}

}  // namespace orbitane::sessions
