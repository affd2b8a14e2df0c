#pragma once
// The search of fs_search: a depth-first walk of a folder tree that collects the entries whose
// names match a list of pattern pieces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orbitane::sessions {

struct FsSearchEntry {
  std::string path;  // the starting text joined with the names below it by "/"
  std::string name;  // the entry's own name (the starting folder: its last component, or the whole text)
  std::uint64_t size = 0;
  bool is_dir = false;  // a folder that is not a link
};

// {"path", "name", "size", "is_dir"}, in that order.
OrderedJson to_json(const FsSearchEntry& e);

inline constexpr std::size_t kMaxSearchEntries = 200;
inline constexpr std::uint64_t kDefaultSearchDepth = 3;

// One piece of a pattern: ".ext" or "*.ext" test the ending of a name, any other piece is a
// substring; asterisks are removed from a piece (they are no wildcards: "*" matches every name).
struct PatternPiece {
  bool extension = false;
  std::string text;  // lower-cased, asterisks removed
};

// The pieces of a pattern: split at ";" and ",", each trimmed of Unicode white space and
// lower-cased; empty pieces dropped.
std::vector<PatternPiece> pattern_pieces(std::string_view pattern);

// Whether a lower-cased name matches one of the pieces, tried in order.
bool name_matches(std::string_view lower_name, const std::vector<PatternPiece>& pieces);

// Walks `start` (links below it are listed, never followed; a link given as `start` is) down to
// `max_depth` levels, the starting entry first and each folder before its contents, entries of a
// folder in listing order; collects up to kMaxSearchEntries matching entries (every entry when
// `pieces` is none). Unreadable folders are listed but not entered; nothing fails.
std::vector<FsSearchEntry> search_tree(const std::string& start, const std::optional<std::vector<PatternPiece>>& pieces,
                                       std::uint64_t max_depth);

}  // namespace orbitane::sessions
