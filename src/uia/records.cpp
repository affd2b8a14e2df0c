/*
 * Turns the record structs into JSON objects, arrays or null through one overloaded function. The
 * overloads build on each other: the list and optional forms hand their records to the
 * UiaElementInfo form, which does the same with its child summaries, while tree nodes convert
 * their children recursively. Keys appear in the order in which they are assigned, so moving a
 * line changes the output.
 */
#include "uia/records.hpp"

namespace orbitane::uia {
namespace {

// Tests only whether a value is set: false and an empty string are still written.
template <class T>
void put(OrderedJson& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

OrderedJson rect(const std::array<double, 4>& r) { return OrderedJson::array({r[0], r[1], r[2], r[3]}); }

}  // namespace

OrderedJson to_json(const UiaChildSummary& s) {
  OrderedJson j = OrderedJson::object();
  j["control_type"] = s.control_type;
  j["name"] = s.name;
  return j;
}

OrderedJson to_json(const UiaElementInfo& e) {
  OrderedJson j = OrderedJson::object();
  j["name"] = e.name;
  j["class_name"] = e.class_name;
  j["control_type"] = e.control_type;
  j["automation_id"] = e.automation_id;
  if (e.bounding_rectangle) j["bounding_rectangle"] = rect(*e.bounding_rectangle);
  put(j, "is_text_cursor", e.is_text_cursor);
  put(j, "ocr_capture_requested", e.ocr_capture_requested);
  // Written as integers, unlike bounding_rectangle, so the double-based rect helper is not used
  // here.
  if (e.ocr_capture_region) {
    const auto& r = *e.ocr_capture_region;
    j["ocr_capture_region"] = OrderedJson::array({r[0], r[1], r[2], r[3]});
  }
  put(j, "ocr_capture_source", e.ocr_capture_source);
  put(j, "value", e.value);
  put(j, "toggle_state", e.toggle_state);
  put(j, "is_enabled", e.is_enabled);
  put(j, "process_id", e.process_id);
  put(j, "process_name", e.process_name);
  put(j, "process_path", e.process_path);
  put(j, "window_title", e.window_title);
  put(j, "framework_id", e.framework_id);
  // A set but empty list still gives an empty array; a UiaTreeNode leaves its empty children out
  // instead.
  if (e.children_summary) {
    OrderedJson list = OrderedJson::array();
    for (const auto& c : *e.children_summary) list.push_back(to_json(c));
    j["children_summary"] = std::move(list);
  }
  put(j, "selected_text", e.selected_text);
  put(j, "text_content", e.text_content);
  put(j, "shortcut_path", e.shortcut_path);
  put(j, "resolved_file_path", e.resolved_file_path);
  put(j, "is_directory", e.is_directory);
  put(j, "browser_url", e.browser_url);
  return j;
}

OrderedJson to_json(const UiaTreeNode& n) {
  OrderedJson j = OrderedJson::object();
  j["name"] = n.name;
  j["control_type"] = n.control_type;
  if (!n.automation_id.empty()) j["automation_id"] = n.automation_id;
  if (n.bounding_rectangle) j["bounding_rectangle"] = rect(*n.bounding_rectangle);
  if (!n.children.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& c : n.children) list.push_back(to_json(c));
    j["children"] = std::move(list);
  }
  // Tested apart from children, so a node without child records can still report a count.
  if (n.descendant_count != 0) j["descendant_count"] = n.descendant_count;
  return j;
}

OrderedJson to_json(const std::vector<UiaElementInfo>& list) {
  OrderedJson j = OrderedJson::array();
  for (const auto& e : list) j.push_back(to_json(e));
  return j;
}

OrderedJson to_json(const std::optional<UiaElementInfo>& e) { return e ? to_json(*e) : OrderedJson(nullptr); }

}  // namespace orbitane::uia
