/*
 * Picks one top-level element for a search text in two passes over a single snapshot of element
 * details, titles first and process names second. The second pass runs only when no window title
 * equals or contains the text, so process image names are looked up only then.
 */
#include "uia/window_search.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace orbitane::uia {

namespace field = platform::element_field;

std::string process_search_name(const std::string& image_name) {
  std::string s = utf8::to_lower(image_name);
  // Each search restarts at the beginning, so an ".exe" formed by an earlier removal goes too:
  // "a.e.exexe" becomes "a.exe", then "a".
  for (std::size_t at; (at = s.find(".exe")) != std::string::npos;) s.erase(at, 4);
  return s;
}

std::optional<platform::Element> find_uia_window(Automation& a, const std::vector<platform::Element>& top,
                                                 const std::string& search, const std::string& title, bool logging) {
  // infos[i] describes top[i]; both passes rely on this pairing and skip entries without details.
  auto infos = a.tree.describe_all(top, field::name | field::control_type | field::process);
  std::optional<std::size_t> contains;
  for (std::size_t i = 0; i < top.size(); ++i) {
    const auto& info = infos[i];
    if (!info || info->control_type != platform::control_type::window || info->name.empty()) continue;
    std::string lower = utf8::to_lower(info->name);
    if (lower == search) {
      if (logging) log::outf("[UIA] 精确匹配窗口: '{}'", log::inline_text(info->name));
      return top[i];
    }
    // The scan continues after a partial match because a later exact title still wins: for
    // "notes", "Notes" beats an earlier "Notes - draft".
    if (!contains && lower.find(search) != std::string::npos) {
      contains = i;
      if (logging) log::outf("[UIA] 包含匹配窗口: '{}' (搜索: '{}')", log::inline_text(info->name), log::inline_text(title));
    }
  }
  if (contains) return top[*contains];
  if (logging) log::out("[UIA] 标题匹配失败，尝试进程名降级匹配...");
  for (std::size_t i = 0; i < top.size(); ++i) {
    const auto& info = infos[i];
    if (!info || info->process_id == 0) continue;
    auto image = get_process_image_name(a, info->process_id);
    if (!image) continue;
    std::string name = process_search_name(*image);
    // Testing both directions lets a longer search such as "code - main.cpp" find "Code.exe".
    if (name.find(search) == std::string::npos && search.find(name) == std::string::npos) continue;
    if (logging) {
      log::outf("[UIA] 进程名匹配: 进程 '{}' (PID: {}), 窗口标题: '{}', 控件类型: {}", log::inline_text(*image),
                info->process_id, log::inline_text(info->name), control_type_name(info->control_type));
    }
    return top[i];
  }
  return std::nullopt;
}

}  // namespace orbitane::uia
