#pragma once
// Bounded walks over the accessibility tree that the context record's steps share.
#include <cstddef>
#include <string>
#include <vector>

#include "uia/automation.hpp"

namespace orbitane::uia {

// Walks up from `from` through at most `max_parents` parents, in order, and calls
// `visit(parent, info)` with the `fields` of each parent that can be read (one that cannot is passed
// over); `visit` returns true to end the walk. A failed parent call or the top of the tree ends it
// too.
template <class Visit>
void walk_up(Automation& a, const platform::Element& from, std::size_t max_parents, unsigned fields, Visit visit) {
  platform::Element current = from;
  for (std::size_t i = 0; i < max_parents; ++i) {
    auto parent = a.tree.parent(current);
    if (!parent || !*parent) return;
    current = **parent;
    auto info = a.tree.describe(current, fields);
    if (info && visit(current, *info)) return;
  }
}

// The pieces joined with line breaks.
inline std::string join_lines(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

}  // namespace orbitane::uia
