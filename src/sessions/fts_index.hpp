#pragma once
#include <string>
#include <string_view>

namespace orbitane::sessions {

// The statements that keep a full-text index over `table`.content: the FTS5 table `<table>_fts`
// (external content, rowid = the row's id, so only the index is stored) and the triggers
// `trg_<table>_ai`, `_ad` and `_au` that follow inserts, deletes and updates. IF NOT EXISTS
// throughout. `table` is fixed text of ours, never outside input.
std::string fts_index_sql(std::string_view table);

}  // namespace orbitane::sessions
