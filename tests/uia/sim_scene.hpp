#pragma once
// Helpers of the tests on a scripted desktop: elements, handles by node id, and log lines.
#include <string>
#include <vector>

#include "platform/sim/accessibility.hpp"
#include "support/stdout_capture.hpp"

namespace orbitane::uia::sim {

// An enabled element with a 300 x 200 rectangle.
inline platform::SimElement el(std::string name, std::int32_t type, std::uint32_t pid = 0) {
  platform::SimElement e;
  e.info.name = std::move(name);
  e.info.control_type = type;
  e.info.process_id = pid;
  e.info.enabled = true;
  e.info.rect = platform::ElementRect{10, 20, 300, 200};
  return e;
}

// A handle to node `id` (nullptr when it is not in the tree).
inline platform::Element handle(platform::SimAccessibility& tree, platform::SimAccessibility::NodeId id) {
  auto all = tree.find_all(*tree.root(), platform::Scope::descendants, {}, 0);
  for (const auto& e : *all) {
    if (platform::SimAccessibility::id_of(e) == id) return e;
  }
  return nullptr;
}

// The lines written, with the "[UIA] " tag taken off.
inline std::vector<std::string> lines(const test::StdoutCapture& out) {
  std::vector<std::string> l;
  for (const auto& line : out.lines()) l.push_back(line.starts_with("[UIA] ") ? line.substr(6) : line);
  return l;
}

}  // namespace orbitane::uia::sim
