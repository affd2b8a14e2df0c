#include "uia/browser_url.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "uia/window_search.hpp"

namespace orbitane::uia {
namespace {

using platform::Element;
namespace field = platform::element_field;

// At most the first `n` bytes, cut back to a character boundary.
std::string_view head(std::string_view s, std::size_t n) {
  return s.size() <= n ? s : s.substr(0, utf8::floor_boundary(s, n));
}

std::optional<Element> by_title(Automation& a, const std::vector<Element>& top,
                                const std::vector<Result<platform::ElementInfo>>& infos, const std::string& search) {
  std::optional<std::size_t> contains;
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (!infos[i] || infos[i]->name.empty()) continue;
    std::string lower = utf8::to_lower(infos[i]->name);
    if (lower == search) {
      log::outf("[UIA][browser_url] 精确匹配窗口: '{}'", log::inline_text(infos[i]->name));
      return top[i];
    }
    if (!contains && (lower.find(search) != std::string::npos || search.find(lower) != std::string::npos)) {
      log::outf("[UIA][browser_url] 包含匹配窗口: '{}'", log::inline_text(infos[i]->name));
      contains = i;
    }
  }
  (void)a;
  if (contains) return top[*contains];
  return std::nullopt;
}

}  // namespace

std::optional<std::string> address_in(std::string_view value) {
  std::string_view v = utf8::trim_space(value);
  if (v.empty()) return std::nullopt;
  if ((v.size() >= 7 && v.starts_with("http://")) || (v.size() >= 8 && v.starts_with("https://"))) return std::string(v);
  if (v.find('.') != std::string_view::npos && v.find(' ') == std::string_view::npos) return "https://" + std::string(v);
  return std::nullopt;
}

Result<std::optional<std::string>> read_browser_url(Automation& a, const std::string& window_title,
                                                    const std::optional<std::string>& process_name) {
  auto root = get_uia_instance(a);
  if (!root) return std::unexpected(root.error());
  auto top = a.tree.children(*root);
  if (!top) return fail_text(com_failure(top.error()));
  log::outf("[UIA][browser_url] 搜索浏览器窗口: title='{}', process={}, 桌面子元素数: {}", log::inline_text(window_title),
            log::debug_option(process_name), top->size());
  auto infos = a.tree.describe_all(*top, field::name | field::process);
  auto window = by_title(a, *top, infos, utf8::to_lower(window_title));
  if (!window) {
    if (!process_name) {
      log::out("[UIA][browser_url] 窗口匹配失败且无进程名降级，放弃");
      return std::nullopt;
    }
    log::outf("[UIA][browser_url] 标题匹配失败，尝试进程名降级: '{}'", log::inline_text(*process_name));
    std::string target = process_search_name(*process_name);
    for (std::size_t i = 0; i < top->size() && !window; ++i) {
      if (!infos[i] || infos[i]->process_id == 0) continue;
      auto image = get_process_image_name(a, infos[i]->process_id);
      if (!image || process_search_name(*image) != target) continue;
      log::outf("[UIA][browser_url] 进程名匹配成功: '{}' (PID: {}, 窗口: '{}')", log::inline_text(*image),
                infos[i]->process_id, log::inline_text(infos[i]->name));
      window = (*top)[i];
    }
    if (!window) {
      log::out("[UIA][browser_url] 进程名匹配也失败，放弃");
      return std::nullopt;
    }
  }
  auto edits = a.tree.find_all(*window, platform::Scope::descendants, {.control_type = platform::control_type::edit}, 0);
  if (!edits) return fail_text(com_failure(edits.error()));
  log::outf("[UIA][browser_url] 找到 {} 个 Edit 元素（PropertyCondition 精确搜索）", edits->size());
  std::vector<Element> examined(edits->begin(), edits->begin() + static_cast<std::ptrdiff_t>(std::min(edits->size(), kEditFieldsExamined)));
  auto fields = a.tree.describe_all(examined, field::name | field::automation_id | field::class_name);
  for (std::size_t i = 0; i < examined.size(); ++i) {
    if (!fields[i]) continue;  // gone
    const auto& f = *fields[i];
    log::outf("[UIA][browser_url] Edit 元素: auto_id='{}', class='{}', name='{}'", log::inline_text(f.automation_id),
              log::inline_text(f.class_name), log::inline_text(f.name));
    if (f.password) {
      log::out("[UIA][browser_url] Edit Value: None（密码框，不读取）");
      continue;
    }
    auto value = a.tree.value(examined[i]);
    if (!value || !*value) {
      log::out("[UIA][browser_url] Edit Value: None（ValuePattern 不可用或返回空）");
      continue;
    }
    std::string_view v = utf8::trim_space(**value);
    // Form fields hold what people typed (names, codes): only the length reaches the log.
    log::outf("[UIA][browser_url] Edit Value: ({} 字节)", v.size());
    auto address = address_in(v);
    if (!address) continue;
    if (address->size() == v.size()) {
      log::outf("[UIA] 静默读取浏览器 URL 成功: {}", log::inline_text(head(*address, 80)));
    } else {
      log::outf("[UIA] 静默读取浏览器 URL 成功（已补全协议）: {}", log::inline_text(head(*address, 80)));
    }
    return address;
  }
  log::outf("[UIA] 未能从浏览器 '{}' 读取到有效 URL", log::inline_text(window_title));
  return std::nullopt;
}

Result<Json> cmd_get_browser_url(Automation& a, const std::string& window_title,
                                 const std::optional<std::string>& process_name) {
  auto url = read_browser_url(a, window_title, process_name);
  if (!url) return std::unexpected(url.error());
  return *url ? Json(**url) : Json(nullptr);
}

}  // namespace orbitane::uia
