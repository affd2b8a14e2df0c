#include "uia/automation.hpp"

#include <array>

#include <fmt/format.h>

namespace orbitane::uia {
namespace {

constexpr std::array<const char*, 41> kControlTypeNames = {
    "Button",    "Calendar",  "CheckBox",  "ComboBox",     "Edit",     "Hyperlink", "Image",     "ListItem",
    "List",      "Menu",      "MenuBar",   "MenuItem",     "ProgressBar", "RadioButton", "ScrollBar", "Slider",
    "Spinner",   "StatusBar", "Tab",       "TabItem",      "Text",     "ToolBar",   "ToolTip",   "Tree",
    "TreeItem",  "Custom",    "Group",     "Thumb",        "DataGrid", "DataItem",  "Document",  "SplitButton",
    "Window",    "Pane",      "Header",    "HeaderItem",   "Table",    "TitleBar",  "Separator", "SemanticZoom",
    "AppBar"};

std::string_view code_message(std::uint32_t code) {
  switch (code) {
    case kNoObject: return "The operation completed successfully.";
    case kCallFailed: return "Unspecified error";
    case kNoPointer: return "Invalid pointer";
    default: return {};
  }
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string format_com_error(std::string_view description, std::uint32_t code) {
  std::string_view d = trim_end(description);
  if (d.empty()) d = code_message(code);
  if (d.empty()) return fmt::format("0x{:08X}", code);
  return fmt::format("{} (0x{:08X})", d, code);
}

Result<platform::Element> get_uia_instance(Automation& a) {
  auto root = a.tree.root();
  if (!root) return fail("Failed to create IUIAutomation instance: {}", com_failure(root.error()));
  return root;
}

std::string control_type_name(std::int32_t id) {
  if (id >= 50000 && id <= 50040) return kControlTypeNames[static_cast<std::size_t>(id - 50000)];
  return fmt::format("Control_{}", id);
}

UiaElementInfo basic_record(const platform::ElementInfo& info) {
  UiaElementInfo r;
  r.name = info.name;
  r.class_name = info.class_name;
  r.control_type = control_type_name(info.control_type);
  r.automation_id = info.automation_id;
  if (info.rect && info.rect->width > 0 && info.rect->height > 0) {
    r.bounding_rectangle = std::array<double, 4>{static_cast<double>(info.rect->x), static_cast<double>(info.rect->y),
                                                 static_cast<double>(info.rect->width),
                                                 static_cast<double>(info.rect->height)};
  }
  return r;
}

UiaElementInfo element_basic_info(Automation& a, const platform::Element& e) {
  auto info = a.tree.describe(e, platform::element_field::basic);
  return basic_record(info ? *info : platform::ElementInfo{});
}

std::optional<std::string> get_process_image_path(Automation& a, std::uint32_t pid) {
  auto path = a.processes.image_path(pid);
  if (!path || path->empty()) return std::nullopt;
  return path;
}

std::optional<std::string> get_process_image_name(Automation& a, std::uint32_t pid) {
  auto path = get_process_image_path(a, pid);
  if (!path) return std::nullopt;
  auto slash = path->find_last_of('/');
  return slash == std::string::npos ? *path : path->substr(slash + 1);
}

}  // namespace orbitane::uia
