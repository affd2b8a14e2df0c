#pragma once
// The element records handed to the web interface, with their JSON form: keys in declared order,
// unset optional keys left out (never null), rectangles as numbers with a fractional part.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orbitane::uia {

struct UiaChildSummary {
  std::string control_type;
  std::string name;
};

struct UiaElementInfo {
  std::string name;
  std::string class_name;
  std::string control_type;
  std::string automation_id;
  std::optional<std::array<double, 4>> bounding_rectangle;  // x, y, width, height
  std::optional<bool> is_text_cursor;
  std::optional<bool> ocr_capture_requested;
  std::optional<std::array<std::int32_t, 4>> ocr_capture_region;
  std::optional<std::string> ocr_capture_source;
  std::optional<std::string> value;
  std::optional<std::string> toggle_state;
  std::optional<bool> is_enabled;
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> process_name;
  std::optional<std::string> process_path;
  std::optional<std::string> window_title;
  std::optional<std::string> framework_id;
  std::optional<std::vector<UiaChildSummary>> children_summary;
  std::optional<std::string> selected_text;
  std::optional<std::string> text_content;
  std::optional<std::string> shortcut_path;
  std::optional<std::string> resolved_file_path;
  std::optional<bool> is_directory;
  std::optional<std::string> browser_url;
};

struct UiaTreeNode {
  std::string name;
  std::string control_type;
  std::string automation_id;                                // written only when not empty
  std::optional<std::array<double, 4>> bounding_rectangle;  // x, y, width, height
  std::vector<UiaTreeNode> children;                        // written only when not empty
  std::int32_t descendant_count = 0;                        // written only when not 0
};

OrderedJson to_json(const UiaChildSummary& s);
OrderedJson to_json(const UiaElementInfo& e);
OrderedJson to_json(const UiaTreeNode& n);
OrderedJson to_json(const std::vector<UiaElementInfo>& list);
// An absent record is null.
OrderedJson to_json(const std::optional<UiaElementInfo>& e);

}  // namespace orbitane::uia
