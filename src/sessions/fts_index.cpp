/*
 * Fills one SQL script with the table name, so that the FTS5 table and its three triggers all
 * refer to the same content table.
 */
#include "sessions/fts_index.hpp"

#include <fmt/format.h>

namespace orbitane::sessions {

std::string fts_index_sql(std::string_view t) {
  // The index holds no copy of the text, so dropping a row's terms takes the special 'delete'
  // insert with the old content; an update does that first, then indexes the new text.
  return fmt::format(R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS {0}_fts USING fts5(
    content,
    content='{0}',
    content_rowid='id'
);

CREATE TRIGGER IF NOT EXISTS trg_{0}_ai AFTER INSERT ON {0} BEGIN
    INSERT INTO {0}_fts(rowid, content) VALUES (new.id, new.content);
END;

CREATE TRIGGER IF NOT EXISTS trg_{0}_ad AFTER DELETE ON {0} BEGIN
    INSERT INTO {0}_fts({0}_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;

CREATE TRIGGER IF NOT EXISTS trg_{0}_au AFTER UPDATE ON {0} BEGIN
    INSERT INTO {0}_fts({0}_fts, rowid, content) VALUES ('delete', old.id, old.content);
    INSERT INTO {0}_fts(rowid, content) VALUES (new.id, new.content);
END;
)sql",
                     t);
}

}  // namespace orbitane::sessions
