#pragma once
// The window tree, outline, desktop dump and invoke commands: a flat list of the meaningful
// elements of one window, a nested outline of it down to a depth, the first 100 elements below the
// desktop, and pressing the element with a given automation id without the mouse.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "uia/automation.hpp"

namespace orbitane::uia {

inline constexpr std::size_t kTreeExamined = 200;  // descendants the window tree looks at
inline constexpr std::int32_t kOutlineDefaultDepth = 3;
inline constexpr std::size_t kOutlineChildren = 30;  // kept children per outline node
inline constexpr std::size_t kDumpElements = 100;

// An array of basic records. Error: the automation error, the not-found text with the list of
// visible windows, or a failed search.
Result<OrderedJson> cmd_uia_get_window_tree(Automation& a, const std::string& window_title);

// The outline node of the window; error: the automation error or the not-found text.
Result<UiaTreeNode> window_outline(Automation& a, const std::string& window_title, std::int32_t depth_limit);
Result<OrderedJson> cmd_uia_get_window_outline(Automation& a, const std::string& window_title,
                                               std::optional<std::int32_t> max_depth);

// The basic records of the first 100 descendants of the desktop.
Result<OrderedJson> cmd_uia_dump_desktop(Automation& a);

// Presses the first element of the desktop with that automation id; true.
Result<bool> cmd_uia_invoke_element(Automation& a, const std::string& automation_id);

// 1 plus the nodes below it.
std::size_t count_outline_nodes(const UiaTreeNode& node);

}  // namespace orbitane::uia
