#include "app/plugin_catalogue.hpp"

#include <algorithm>

#include "app/command_rows.hpp"
#include "context/permissions.hpp"

namespace orbitane::app {
namespace {

using namespace rows;
using Ctx = CommandContext;

// One row per key, by key.
constexpr CommandSpec kPluginRows[] = {
    cmd("plugin:app|version", Runs::on_loop, 9).args(app).body([](Ctx&, shell::App& a) { return a.config().version; }),
};

constexpr bool keys_sorted() {
  for (std::size_t i = 1; i < std::size(kPluginRows); ++i) {
    if (!(kPluginRows[i - 1].name < kPluginRows[i].name)) return false;
  }
  return true;
}
static_assert(keys_sorted(), "rows are kept in byte order of their keys, each key once");

}  // namespace

std::span<const CommandSpec> plugin_catalogue() { return kPluginRows; }

const CommandIndex& plugin_index() {
  static const CommandIndex index(kPluginRows);
  return index;
}

std::vector<std::string> unimplemented_plugin_keys() {
  std::vector<std::string> out;
  for (auto& key : context::plugin_command_keys()) {
    const CommandSpec* row = plugin_index().find(key);
    if (!row || !row->has_body) out.push_back(std::move(key));
  }
  return out;
}

}  // namespace orbitane::app
