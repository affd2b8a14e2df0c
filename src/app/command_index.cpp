/*
 * Sorts pointers to the rows once, in the constructor, and notes where each name length begins.
 * Lookups then search a single length's range, relying on the sort and the comparison in find
 * using the same byte order. Nothing changes after construction, so concurrent lookups need no
 * lock.
 */
#include "app/command_index.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace orbitane::app {

CommandIndex::CommandIndex(std::span<const CommandSpec> rows) : rows_(rows) {
  for (const auto& r : rows) {
    if (r.name.size() > kMaxNameLength) {
      std::fprintf(stderr, "command name too long for the index: %.*s\n", static_cast<int>(r.name.size()),
                   r.name.data());
      std::abort();
    }
    by_length_.push_back(&r);
  }
  // By length, then by name within a length, so a bucket can be searched by halves.
  std::sort(by_length_.begin(), by_length_.end(), [](const CommandSpec* a, const CommandSpec* b) {
    return a->name.size() != b->name.size() ? a->name.size() < b->name.size() : a->name < b->name;
  });
  std::size_t i = 0;
  // With names of 3, 3 and 5 bytes, start_[3] is 0, start_[4] and start_[5] are 2 and start_[6] is
  // 3, so length 4 gets an empty range.
  for (std::size_t len = 0; len <= kMaxNameLength + 1; ++len) {
    while (i < by_length_.size() && by_length_[i]->name.size() < len) ++i;
    start_[len] = static_cast<std::uint16_t>(i);
  }
  if (!by_length_.empty()) {
    shortest_ = by_length_.front()->name.size();
    longest_ = by_length_.back()->name.size();
  }
}

const CommandSpec* CommandIndex::find(std::string_view name) const noexcept {
  const std::size_t n = name.size();
  // Also keeps n + 1 inside start_: longest_ is at most 64 and the last slot is 65.
  if (n < shortest_ || n > longest_) return nullptr;
  std::size_t lo = start_[n], hi = start_[n + 1];
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int cmp = std::char_traits<char>::compare(by_length_[mid]->name.data(), name.data(), n);
    if (cmp == 0) return by_length_[mid];
    if (cmp < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

}  // namespace orbitane::app
