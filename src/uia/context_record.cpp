/*
 * One picked element is turned into a flat record by a fixed series of independent reads, each of
 * which leaves its field unset on failure. A working identity (name and type) is kept beside the
 * record, because a pick in a file manager may be redirected to a file and a shell lookup may
 * rename it. Later steps read that identity, while rectangle, value, states and process still come
 * from the element actually picked. The order matters: text reading needs to know whether a value
 * was found, and the shell lookup needs the process name and window title.
 */
#include "uia/context_record.hpp"

#include <array>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "uia/element_text.hpp"
#include "uia/shell_items.hpp"
#include "uia/tree_walk.hpp"

namespace orbitane::uia {
namespace {

using platform::Element;
namespace ct = platform::control_type;
namespace field = platform::element_field;

// All in lower case with the leading dot, because is_file_like lower-cases the name and compares
// its end.
constexpr std::array<std::string_view, 54> kFileLikeExtensions = {
    ".docx", ".doc", ".pdf", ".xlsx", ".xls", ".pptx", ".ppt", ".epub", ".txt", ".rtf", ".csv", ".md",
    ".json", ".xml", ".html", ".htm", ".zip", ".rar", ".7z", ".tar", ".gz", ".jpg", ".jpeg", ".png",
    ".gif", ".bmp", ".svg", ".webp", ".ico", ".mp3", ".wav", ".flac", ".aac", ".ogg", ".mp4", ".avi",
    ".mkv", ".mov", ".wmv", ".flv", ".exe", ".msi", ".bat", ".ps1", ".cmd", ".lnk", ".py", ".js",
    ".ts", ".java", ".cpp", ".c", ".rs", ".go"};

// The Windows file manager, then this desktop's.
constexpr std::array<std::string_view, 8> kFileManagers = {"explorer.exe", "nautilus", "nemo",    "caja",
                                                           "thunar",       "dolphin",  "pcmanfm", "pcmanfm-qt"};

constexpr std::size_t kContainerParents = 10;
constexpr std::size_t kFirstFileChildren = 20;
constexpr std::size_t kWindowParents = 15;
constexpr std::size_t kSummaryChildren = 15;

// Types whose child is worth a summary line even without a name. A child of another type, such as
// an unnamed Text, is left out.
constexpr std::array<std::string_view, 10> kUnnamedSummaryTypes = {
    "Edit", "Button", "Slider", "TabItem", "CheckBox", "ComboBox", "MenuItem", "ListItem", "Hyperlink", "RadioButton"};

bool is_list_container(std::int32_t type) { return type == ct::list || type == ct::data_grid; }

// Only for these types does the record carry a summary of children. A redirected pick has the type
// ListItem and therefore gets none.
bool is_summary_container(std::int32_t type) {
  for (auto t : {ct::list, ct::tab, ct::tree, ct::group, ct::data_grid, ct::document, ct::window, ct::pane}) {
    if (t == type) return true;
  }
  return false;
}

// What the record will say the element is. It may come to differ from the picked element, so it is
// copied into the record only at the end.
struct Identity {
  std::string name;
  std::int32_t type = 0;
  std::string type_name;
};

// Turns a pick inside a file manager's window into a pick on the file selected there, or on the
// first file of the list.
void file_manager_redirect(Automation& a, const Element& element, std::int32_t own_type, Identity& id) {
  log::outf("[UIA] 资源管理器降级: 拾取到 [{}] \"{}\"，尝试 SelectionPattern 获取选中文件...", id.type_name,
            log::inline_text(id.name));
  std::optional<Element> container;
  // A pick on the list's own empty space already is the container. Otherwise the nearest list or
  // data grid among the ancestors is taken, up to kContainerParents levels.
  if (is_list_container(own_type)) {
    container = element;
  } else {
    walk_up(a, element, kContainerParents, field::control_type, [&](const Element& p, const platform::ElementInfo& info) {
      if (!is_list_container(info.control_type)) return false;
      container = p;
      return true;
    });
  }
  if (!container) {
    log::out("[UIA] 资源管理器降级: 未找到 List/DataGrid 容器");
    return;
  }
  // Replaces all three parts together so that name, numeric type and type name never disagree. The
  // callers log first, since the old identity is gone afterwards.
  auto redirect = [&](std::string name) {
    id.name = std::move(name);
    id.type = ct::list_item;
    id.type_name = control_type_name(ct::list_item);
  };
  // The selection comes first because it shows which file the user means. Only the first selected
  // item is considered; if its name is blank or unreadable, the search through the children
  // follows.
  if (auto selected = a.tree.selected_children(*container); selected && !selected->empty()) {
    auto first = a.tree.describe(selected->front(), field::name);
    if (first && !utf8::trim_space(first->name).empty()) {
      log::outf("[UIA] SelectionPattern 命中: 原始元素 [{}] \"{}\" → 选中项 \"{}\"", id.type_name,
                log::inline_text(id.name), log::inline_text(first->name));
      redirect(first->name);
      return;
    }
  }
  log::out("[UIA] SelectionPattern 未找到选中项，尝试遍历子元素...");
  // The fallback looks at the first 20 children and takes the first list item whose name has a
  // known extension. Folders and files without such an extension are passed over; with no match
  // the identity stays as picked.
  auto children = a.tree.find_all(*container, platform::Scope::children, {}, kFirstFileChildren);
  if (!children) return;
  for (const auto& child : a.tree.describe_all(*children, field::name | field::control_type)) {
    if (!child || child->control_type != ct::list_item || !is_file_like(child->name)) continue;
    log::outf("[UIA] 子元素遍历命中: 原始元素 [{}] \"{}\" → 第一个文件 \"{}\"", id.type_name,
              log::inline_text(id.name), log::inline_text(child->name));
    redirect(child->name);
    return;
  }
}

std::string toggle_text(platform::ToggleState s) {
  switch (s) {
    case platform::ToggleState::off: return "Off";
    case platform::ToggleState::on: return "On";
    case platform::ToggleState::indeterminate: return "Indeterminate";
  }
  // Reached only for a number outside the enumeration, which is then shown: a state of 7 gives
  // "Unknown(7)".
  return fmt::format("Unknown({})", static_cast<int>(s));
}

// Fills in as much as can be read: the id is stored even when it is 0 or the path lookup fails.
// The name is the part after the last slash, so "/usr/bin/nautilus" gives "nautilus", and it must
// be cut out before the path is moved into the record.
void read_process(Automation& a, const Element& element, UiaElementInfo& r) {
  auto info = a.tree.describe(element, field::process);
  if (!info) return;
  r.process_id = info->process_id;
  if (info->process_id == 0) return;
  auto path = get_process_image_path(a, info->process_id);
  if (!path) return;
  auto slash = path->find_last_of('/');
  r.process_name = slash == std::string::npos ? *path : path->substr(slash + 1);
  r.process_path = std::move(*path);
}

// A picked window answers with its own name, or nothing when unnamed. For other elements the walk
// passes unnamed windows and stops at the first named one, so a dialog's title wins over that of
// the window above it.
std::optional<std::string> window_title(Automation& a, const Element& element, const Identity& id) {
  if (id.type == ct::window) return id.name.empty() ? std::nullopt : std::optional(id.name);
  std::optional<std::string> title;
  walk_up(a, element, kWindowParents, field::name | field::control_type,
          [&](const Element&, const platform::ElementInfo& info) {
            if (info.control_type != ct::window || info.name.empty()) return false;
            title = info.name;
            return true;
          });
  return title;
}

// Looks at the first 15 children only. An empty summary is returned as nothing, so a container
// without useful children looks the same as one whose children could not be read.
std::optional<std::vector<UiaChildSummary>> children_summary(Automation& a, const Element& element) {
  auto children = a.tree.find_all(element, platform::Scope::children, {}, kSummaryChildren);
  if (!children) return std::nullopt;
  std::vector<UiaChildSummary> out;
  for (const auto& child : a.tree.describe_all(*children, field::name | field::control_type)) {
    if (!child) continue;
    std::string type = control_type_name(child->control_type);
    bool keep = !child->name.empty();
    for (auto t : kUnnamedSummaryTypes) keep = keep || t == type;
    if (keep) out.push_back({std::move(type), child->name});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Tests the ending only: "Report.PDF" is lower-cased and matches ".pdf", while "report.pdf.bak"
// does not match.
bool is_file_like(std::string_view name) {
  std::string lower = utf8::to_lower(name);
  for (auto ext : kFileLikeExtensions) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

// The whole name must be equal, ignoring case: "Nautilus" matches, "nautilus-desktop" does not.
bool is_file_manager_image(std::string_view image_name) {
  std::string lower = utf8::to_lower(image_name);
  for (auto m : kFileManagers) {
    if (lower == m) return true;
  }
  return false;
}

UiaElementInfo parse_element_info(Automation& a, const Element& element) {
  UiaElementInfo r;
  // 1. Identity, and whether a file manager shows the element.
  Identity id;
  bool file_manager = false;
  if (auto info = a.tree.describe(element, field::name | field::class_name | field::automation_id |
                                               field::control_type | field::process)) {
    id.name = info->name;
    id.type = info->control_type;
    r.class_name = info->class_name;
    r.automation_id = info->automation_id;
    auto image = get_process_image_name(a, info->process_id);
    file_manager = image && is_file_manager_image(*image);
  }
  id.type_name = control_type_name(id.type);
  // 2, 3. A pick beside the files of a file manager names the file meant.
  const std::int32_t own_type = id.type;
  // List items and names that already look like files are left alone, since they say what was
  // picked. This runs before the text, title, summary and shell steps because all of them use the
  // resulting identity.
  if (file_manager && id.type != ct::list_item && !is_file_like(id.name)) file_manager_redirect(a, element, own_type, id);
  // 4-7. Rectangle, value, toggle and enabled state, always of the picked element.
  if (auto info = a.tree.describe(element, field::rect); info && info->rect && info->rect->width >= 1 &&
                                                          info->rect->height >= 1) {
    const auto& b = *info->rect;
    r.bounding_rectangle = std::array<double, 4>{static_cast<double>(b.x), static_cast<double>(b.y),
                                                 static_cast<double>(b.width), static_cast<double>(b.height)};
  }
  // Two layers: the read may fail, or succeed with no value. An empty string that was read still
  // counts as a value, which matters to the text step below.
  if (auto v = a.tree.value(element); v && *v) r.value = std::move(**v);
  if (auto info = a.tree.describe(element, field::states)) {
    if (info->toggle) r.toggle_state = toggle_text(*info->toggle);
    r.is_enabled = info->enabled;
  }
  // 8, 9. Texts.
  r.selected_text = read_selected_text(a, element);
  // Gets the possibly redirected name and type but the original element, so a redirected pick is
  // treated as a list item when texts are gathered.
  r.text_content = read_text_content(a, element, id.name, id.type, r.value.has_value());
  // 10-13. Process, window, toolkit, children.
  read_process(a, element, r);
  r.window_title = window_title(a, element, id);
  if (auto info = a.tree.describe(element, field::framework); info && !info->framework.empty()) {
    r.framework_id = info->framework;
  }
  if (is_summary_container(id.type)) r.children_summary = children_summary(a, element);
  // 14. What a shell item stands for.
  auto shell = resolve_shell_item(id.name, id.type, id.type_name, r.process_name, r.window_title);
  r.shortcut_path = std::move(shell.shortcut_path);
  r.resolved_file_path = std::move(shell.resolved_path);
  r.is_directory = shell.is_directory;
  if (shell.new_name) id.name = std::move(*shell.new_name);
  // 15.
  r.name = std::move(id.name);
  r.control_type = std::move(id.type_name);
  return r;
}

}  // namespace orbitane::uia
