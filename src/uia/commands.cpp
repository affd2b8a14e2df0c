/*
 * These commands answer questions about the windows on the desktop and press one of its elements.
 * Each starts from the automation root; a failure to get it is returned before anything else runs.
 * The two window commands list the top-level elements and look the window up by lower-cased title;
 * one then reads a capped flat list of descendants, while the other recurses level by level. The
 * dump and the press search straight below the root. Elements are described in batches whose
 * results line up with the input by position, and an empty slot means that element could not be
 * read.
 */
#include "uia/commands.hpp"

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "uia/window_search.hpp"

namespace orbitane::uia {
namespace {

using platform::Element;
namespace field = platform::element_field;
namespace ct = platform::control_type;

// Types worth listing in the flat tree even when the element has neither a name nor an automation
// id. They are compared as type names because the records hold the type as text.
constexpr std::array<std::string_view, 20> kTreeKept = {
    "Button", "CheckBox", "ComboBox", "Hyperlink", "Menu",     "MenuBar",  "MenuItem", "RadioButton", "Slider",     "Spinner",
    "SplitButton", "Tab",  "TabItem",  "ToolBar",   "TreeItem", "ListItem", "DataItem", "HeaderItem",  "Thumb", "AppBar"};

// The outline's own list, compared as numeric ids. Unlike the flat list it keeps unnamed groups,
// panes and documents, since dropping such a container would also drop everything nested below it.
constexpr std::array<std::int32_t, 16> kOutlineKept = {
    ct::button, ct::check_box, ct::combo_box, ct::hyperlink, ct::menu, ct::menu_bar, ct::menu_item, ct::radio_button,
    ct::spinner, ct::tab, ct::tab_item, ct::tool_bar, ct::group, ct::document, ct::split_button, ct::pane};

// One of the three reasons is enough: an unnamed Button stays, and so does a Text with a name, but
// a Text with neither name nor automation id is dropped.
bool tree_kept(const UiaElementInfo& r) {
  return !r.name.empty() || !r.automation_id.empty() ||
         std::find(kTreeKept.begin(), kTreeKept.end(), r.control_type) != kTreeKept.end();
}

// The desktop's top-level elements. Error: the automation error, or the failed listing.
Result<std::vector<Element>> top_level(Automation& a) {
  auto root = get_uia_instance(a);
  if (!root) return std::unexpected(root.error());
  auto top = a.tree.children(*root);
  if (!top) return fail_text(com_failure(top.error()));
  return top;
}

// "name (image)" for every named Window or Pane at the top, joined by ", ".
std::string visible_windows(Automation& a, const std::vector<Element>& top) {
  auto infos = a.tree.describe_all(top, field::name | field::control_type | field::process);
  std::string out;
  for (const auto& info : infos) {
    if (!info || (info->control_type != ct::window && info->control_type != ct::pane) || info->name.empty()) continue;
    if (!out.empty()) out += ", ";
    out += info->name;
    // A process id of 0, or an image name that is missing or empty, leaves the window listed by
    // its title alone.
    if (info->process_id != 0) {
      if (auto image = get_process_image_name(a, info->process_id); image && !image->empty()) out += " (" + *image + ")";
    }
  }
  return out;
}

// Goes through basic_record so that outline nodes and flat records follow the same rule about
// which rectangles are reported.
std::optional<std::array<double, 4>> rect_of(const platform::ElementInfo& info) {
  return basic_record(info).bounding_rectangle;
}

// Builds the node for e from the info its caller already read, then recurses into the kept
// children. With the default limit of 3 the window is depth 0, its children are 1, and nodes at
// depth 3 get a descendant count instead of children. A limit of 0 or less yields the window node
// alone with its count. A failed child listing gives a node without children, not an error.
UiaTreeNode build_outline_node(Automation& a, const Element& e, const platform::ElementInfo& info, std::int32_t depth,
                               std::int32_t limit) {
  UiaTreeNode node;
  node.name = info.name;
  node.control_type = control_type_name(info.control_type);
  node.automation_id = info.automation_id;
  node.bounding_rectangle = rect_of(info);
  if (depth >= limit) {
    auto n = a.tree.count_all(e, platform::Scope::descendants, {});
    // Clamped before the cast so that a huge count cannot overflow the 32-bit field; a failed
    // count is reported as 0.
    node.descendant_count = n ? static_cast<std::int32_t>(std::min<std::size_t>(*n, INT32_MAX)) : 0;
    return node;
  }
  auto children = a.tree.children(e);
  if (!children) return node;
  auto infos = a.tree.describe_all(*children, field::basic);
  for (std::size_t i = 0; i < children->size(); ++i) {
    if (!infos[i]) break;  // the type of this child cannot be read: the walk ends
    // Counts kept children only, so skipped ones do not use up the allowance. With 30 per node and
    // a limit of 3, an outline has at most 1 + 30 + 900 + 27000 nodes.
    if (node.children.size() >= kOutlineChildren) break;
    const auto& c = *infos[i];
    bool kept = std::find(kOutlineKept.begin(), kOutlineKept.end(), c.control_type) != kOutlineKept.end() ||
                !c.name.empty() || !c.automation_id.empty();
    if (kept) node.children.push_back(build_outline_node(a, (*children)[i], c, depth + 1, limit));
  }
  return node;
}

}  // namespace

std::size_t count_outline_nodes(const UiaTreeNode& node) {
  std::size_t n = 1;
  for (const auto& c : node.children) n += count_outline_nodes(c);
  return n;
}

Result<OrderedJson> cmd_uia_get_window_tree(Automation& a, const std::string& window_title) {
  auto top = top_level(a);
  if (!top) return std::unexpected(top.error());
  log::outf("[UIA] 搜索窗口 '{}', 桌面一级子元素数: {}", log::inline_text(window_title), top->size());
  std::string search = utf8::to_lower(window_title);
  auto window = find_uia_window(a, *top, search, window_title, true);
  if (!window) {
    // The error lists the named windows from the same top-level snapshot that was searched, so the
    // caller can choose a title that was there at that moment.
    return fail("未找到标题或进程名包含 '{}' 的窗口。当前可见窗口: [{}]", window_title, visible_windows(a, *top));
  }
  // This counts every descendant, whereas the search below stops at kTreeExamined. For a window
  // with 350 elements the log says 350, but only 200 are examined and at most 200 returned.
  auto total = a.tree.count_all(*window, platform::Scope::descendants, {});
  if (!total) return fail_text(com_failure(total.error()));
  log::outf("[UIA] 窗口 '{}' 内共 {} 个子元素", log::inline_text(window_title), *total);
  auto elements = a.tree.find_all(*window, platform::Scope::descendants, {}, kTreeExamined);
  if (!elements) return fail_text(com_failure(elements.error()));
  auto infos = a.tree.describe_all(*elements, field::basic);
  std::vector<UiaElementInfo> kept;
  for (const auto& info : infos) {
    if (!info) continue;  // gone while it was read
    auto r = basic_record(*info);
    if (tree_kept(r)) kept.push_back(std::move(r));
  }
  log::outf("[UIA] 返回 {} 个有意义的元素（过滤前: {}）", kept.size(), *total);
  return to_json(kept);
}

Result<UiaTreeNode> window_outline(Automation& a, const std::string& window_title, std::int32_t depth_limit) {
  auto top = top_level(a);
  if (!top) return std::unexpected(top.error());
  auto window = find_uia_window(a, *top, utf8::to_lower(window_title), window_title, false);
  if (!window) return fail("未找到标题或进程名包含 '{}' 的窗口", window_title);
  auto info = a.tree.describe(*window, field::basic);
  // A window whose description fails is still outlined: the root node gets default fields and the
  // walk continues from the element itself.
  UiaTreeNode node = build_outline_node(a, *window, info ? *info : platform::ElementInfo{}, 0, depth_limit);
  log::outf("[UIA] 窗口大纲 '{}': 展开了 {} 个节点（深度限制: {}）", log::inline_text(window_title),
            count_outline_nodes(node), depth_limit);
  return node;
}

// Only an absent max_depth selects the default. An explicit 0 is passed on and returns just the
// window with its descendant count.
Result<OrderedJson> cmd_uia_get_window_outline(Automation& a, const std::string& window_title,
                                               std::optional<std::int32_t> max_depth) {
  auto node = window_outline(a, window_title, max_depth.value_or(kOutlineDefaultDepth));
  if (!node) return std::unexpected(node.error());
  return to_json(*node);
}

Result<OrderedJson> cmd_uia_dump_desktop(Automation& a) {
  auto root = get_uia_instance(a);
  if (!root) return std::unexpected(root.error());
  auto elements = a.tree.find_all(*root, platform::Scope::descendants, {}, kDumpElements);
  if (!elements) return fail_text(com_failure(elements.error()));
  auto infos = a.tree.describe_all(*elements, field::basic);
  std::vector<UiaElementInfo> list;
  // Elements that could not be read are skipped, so the array can be shorter than the number
  // found. No filter for meaningful elements applies here.
  for (const auto& info : infos) {
    if (info) list.push_back(basic_record(*info));
  }
  return to_json(list);
}

Result<bool> cmd_uia_invoke_element(Automation& a, const std::string& automation_id) {
  auto root = get_uia_instance(a);
  if (!root) return std::unexpected(root.error());
  auto found = a.tree.find_all(*root, platform::Scope::descendants, {.automation_id = automation_id}, 1);
  // A failed search and an empty result give the same not-found text; the underlying search error
  // is not reported.
  if (!found || found->empty()) return fail("找不到 AutomationID: {}", automation_id);
  const Element& e = found->front();
  auto info = a.tree.describe(e, field::name | field::control_type);
  // Name and type serve only the log and error texts, so a failed description does not stop the
  // press.
  std::string name = info ? info->name : "";
  std::string type = control_type_name(info ? info->control_type : 0);
  log::outf("[UIA] Invoke 目标: automationId='{}', name='{}', controlType={}", log::inline_text(automation_id),
            log::inline_text(name), type);
  auto actions = a.tree.actions(e);
  if (!actions) {
    return fail("控件 '{}' [{}] 不支持 InvokePattern（无法后台点击）: {}", name, type, com_failure(actions.error()));
  }
  // The action that presses: the first of these the element offers, in this order of preference.
  std::optional<std::size_t> press;
  // The outer loop runs over the preferences, not over the element's actions. For an element
  // offering "press" then "click", "click" is matched first and press becomes 1, its position in
  // the element's own list, which is the index do_action needs. Names must match exactly,
  // including case.
  for (std::string_view wanted : {"click", "activate", "press", "jump", "invoke"}) {
    auto it = std::find(actions->begin(), actions->end(), wanted);
    if (it != actions->end()) {
      press = static_cast<std::size_t>(it - actions->begin());
      break;
    }
  }
  if (!press) return fail("控件 '{}' [{}] 不支持 InvokePattern（无法后台点击）: {}", name, type, format_com_error("", kNoObject));
  if (auto st = a.tree.do_action(e, *press); !st) {
    return fail("Invoke 调用失败: '{}' [{}], 错误: {}", name, type, com_failure(st.error()));
  }
  log::outf("[UIA] Invoke 成功: '{}' [{}]", log::inline_text(name), type);
  return true;
}

}  // namespace orbitane::uia
