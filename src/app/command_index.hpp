#pragma once
// Exact lookup of a command name in a table of rows: the name's length selects a bucket, then the
// names of that length (kept in order) are compared whole, by halves. Reads only the name and
// allocates nothing.
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "app/command.hpp"

namespace orbitane::app {

class CommandIndex {
 public:
  static constexpr std::size_t kMaxNameLength = 64;

  // `rows` must outlive the index; names must be unique and at most kMaxNameLength bytes.
  explicit CommandIndex(std::span<const CommandSpec> rows);

  // The row named exactly `name`, or null. Thread-safe.
  const CommandSpec* find(std::string_view name) const noexcept;

  std::span<const CommandSpec> rows() const { return rows_; }
  std::size_t shortest() const { return shortest_; }
  std::size_t longest() const { return longest_; }

 private:
  std::span<const CommandSpec> rows_;
  std::vector<const CommandSpec*> by_length_;              // ordered by name length
  std::array<std::uint16_t, kMaxNameLength + 2> start_{};  // bucket of length n: [start_[n], start_[n+1])
  std::size_t shortest_ = 0, longest_ = 0;
};

}  // namespace orbitane::app
