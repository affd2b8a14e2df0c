/*
 * The text behind an element is gathered here from the best source available, in two separate
 * paths. Selected text is looked for on the element and then on its ancestors. Text content starts
 * with the element's own text; failing that, elements in a browser combine the words under the
 * pointer with the page text, and other elements join the names of descendants. Collection limits
 * are partly in bytes and partly in characters, which differ for non-ASCII text. Failed reads
 * count as no text, so the next source is tried.
 */
#include "uia/element_text.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "uia/tree_walk.hpp"

namespace orbitane::uia {
namespace {

using platform::Element;
namespace ct = platform::control_type;
namespace field = platform::element_field;

// Lower-case fragments looked for anywhere in the image name, so "firefox-esr" and
// "google-chrome-stable" match as well.
constexpr std::array<std::string_view, 6> kBrowserNames = {"chrome", "msedge", "firefox", "opera", "brave", "chromium"};

constexpr std::size_t kSelectionParents = 12;
constexpr std::size_t kRangesPerSource = 8;
constexpr std::size_t kSelectionChars = 5000;
constexpr std::size_t kElementTextChars = 5000;
constexpr std::size_t kContainerParents = 10;
constexpr std::size_t kDescendants = 100;
constexpr std::size_t kDescendantBytes = 5000;
constexpr std::size_t kDocumentParents = 20;
constexpr std::size_t kPageChars = 8000;
constexpr std::size_t kHitChars = 10;
constexpr std::size_t kBrowserDescendants = 50;
constexpr std::size_t kBrowserPieceChars = 5;
constexpr std::size_t kBrowserTextBytes = 20;

constexpr std::string_view kSelectionPrefix = "【用户选中的内容】\n";
constexpr std::string_view kHitPrefix = "【鼠标命中的文字】\n";
constexpr std::string_view kRegionPrefix = "【鼠标命中区域内容】\n";
constexpr std::string_view kPageAttachment = "\n\n【页面完整内容（补充上下文）】\n";

bool is_one_of(std::int32_t type, std::initializer_list<std::int32_t> types) {
  for (auto t : types) {
    if (t == type) return true;
  }
  return false;
}

// The caller passes the full length, already counted. The marker comes on top of `keep`, so the
// result is longer than the limit. For a page the dots follow a literal backslash and "n";
// otherwise a real line break.
std::string content_cut(std::string_view text, std::size_t keep, std::size_t full, CutMarker marker) {
  return fmt::format("{}{}...[已截断，完整内容共 {} 字符]", utf8::prefix(text, keep),
                     marker == CutMarker::page ? "\\n" : "\n", full);
}

// The joined pieces, cut to `keep` characters when they have more.
std::string cut_joined(const std::vector<std::string>& pieces, std::size_t keep) {
  std::string text = join_lines(pieces);
  std::size_t n = utf8::length(text);
  return n > keep ? content_cut(text, keep, n, CutMarker::content) : text;
}

// An unreadable process counts as not a browser, which sends the element down the ordinary
// descendant path.
bool in_browser(Automation& a, const Element& e) {
  auto info = a.tree.describe(e, field::process);
  if (!info) return false;
  auto image = get_process_image_name(a, info->process_id);
  return image && is_browser_image(*image);
}

// A container is searched itself. An edit or text element with neither name nor value says
// nothing, so the nearest enclosing container within 10 ancestors is searched instead. Other
// elements give nothing, as do those whose name or value already tells what they hold.
std::optional<std::string> collect_descendant_text(Automation& a, const Element& e, std::string_view name,
                                                   std::int32_t type, bool has_value) {
  std::optional<Element> root;
  if (is_one_of(type, {ct::list, ct::tab, ct::tree, ct::group, ct::data_grid, ct::document, ct::window, ct::pane})) {
    root = e;
  } else if ((type == ct::edit || type == ct::text) && name.empty() && !has_value) {
    walk_up(a, e, kContainerParents, field::control_type, [&](const Element& p, const platform::ElementInfo& info) {
      if (!is_one_of(info.control_type, {ct::group, ct::document, ct::window, ct::pane})) return false;
      root = p;
      return true;
    });
  }
  if (!root) return std::nullopt;
  auto found = a.tree.find_all(*root, platform::Scope::descendants, {}, kDescendants);
  if (!found) return std::nullopt;
  auto infos = a.tree.describe_all(*found, field::name);
  std::vector<std::string> pieces;
  std::size_t bytes = 0;
  for (const auto& info : infos) {
    // Checked before adding, so the last name may overshoot: 4,990 bytes plus a name of 300 makes
    // 5,290. That is why the joined text is still cut by characters afterwards.
    if (bytes >= kDescendantBytes) break;
    // The size is in bytes: a single ASCII letter is dropped, while a single Chinese character,
    // three bytes in UTF-8, is kept.
    if (!info || utf8::trim_space(info->name).empty() || info->name.size() < 2) continue;
    pieces.push_back(info->name);
    bytes += info->name.size();
  }
  // Eleven bytes are the least accepted: "Settings" alone, with 8, yields nothing, while four
  // Chinese characters, with 12, pass.
  if (pieces.empty() || bytes <= 10) return std::nullopt;
  std::string text = cut_joined(pieces, kElementTextChars);
  log::outf("[UIA] 子元素文本收集到 {} 字符（来自 {} 个元素）", utf8::length(text), pieces.size());
  return text;
}

// The names of the region's descendants (scenario A'), or nothing when they fall short.
std::optional<std::string> region_text(Automation& a, const Element& e) {
  auto found = a.tree.find_all(e, platform::Scope::descendants, {}, kBrowserDescendants);
  if (!found) return std::nullopt;
  auto infos = a.tree.describe_all(*found, field::name);
  std::vector<std::string> pieces;
  std::size_t bytes = 0;
  for (const auto& info : infos) {
    if (bytes >= kDescendantBytes) break;
    if (!info) continue;
    std::string_view trimmed = utf8::trim_space(info->name);
    // Measured in characters after trimming, which drops short labels such as "OK" or "Menu".
    if (utf8::length(trimmed) < kBrowserPieceChars) continue;
    pieces.emplace_back(trimmed);
    bytes += trimmed.size();
  }
  // Three pieces of five ASCII letters make 15 bytes and are refused; four make 20 and pass.
  if (pieces.empty() || bytes < kBrowserTextBytes) return std::nullopt;
  std::string text = join_lines(pieces);
  log::outf("[UIA] 浏览器容器子元素收集到 {} 字符（来自 {} 个元素）", utf8::length(text), pieces.size());
  return text;
}

// Finds the page document first, since its text is appended to whatever the pointer hit. Then the
// first that applies wins: a name of at least 10 characters, the descendants of a container, or
// the page text alone. Without a page the first two still return their own part.
std::optional<std::string> read_browser_text(Automation& a, const Element& e, std::string_view name,
                                             std::int32_t type) {
  std::optional<Element> document;
  walk_up(a, e, kDocumentParents, field::control_type, [&](const Element& p, const platform::ElementInfo& info) {
    if (info.control_type == ct::document) document = p;
    // A window ends the climb even when no document was met, which keeps the search inside the
    // element's own window. The downward search then covers a pick above the page, for instance on
    // the window's frame.
    return info.control_type == ct::document || info.control_type == ct::window;
  });
  if (!document) {
    log::out("[UIA] 未找到 Document 祖先，尝试向下搜索 Document 子孙...");
    document = find_document_descendant(a, e);
    if (!document) log::out("[UIA] 向上/向下均未找到 Document 元素，跳过浏览器全文提取");
  }
  std::optional<std::string> page;
  if (document) {
    page = read_document_text(a, *document, kPageChars, CutMarker::page);
    if (page) log::outf("[UIA] 浏览器 Document TextPattern 提取到 {} 字符", utf8::length(*page));
  }
  // Adds the page below its heading, or leaves the text unchanged when no page text was read.
  auto attach = [&](std::string text) {
    if (page) text += kPageAttachment, text += *page;
    return text;
  };
  std::string_view hit = utf8::trim_space(name);
  std::size_t hit_chars = utf8::length(hit);
  if (hit_chars >= kHitChars) {
    std::string text = attach(std::string(kHitPrefix) + std::string(hit));
    log::outf("[UIA] 浏览器场景 A：鼠标命中 {} 字符文字，附加整页上下文", hit_chars);
    return text;
  }
  // Reached only when the name is too short. Windows are not in this list, so for them the page
  // text is used alone.
  if (is_one_of(type, {ct::list, ct::tab, ct::tree, ct::group, ct::data_grid, ct::document, ct::pane, ct::table})) {
    if (auto region = region_text(a, e)) {
      std::string text = attach(std::string(kRegionPrefix) + *region);
      log::outf("[UIA] 浏览器场景 A'：容器子元素收集 {} 字符文字，附加整页上下文", utf8::length(*region));
      return text;
    }
  }
  if (!page) return std::nullopt;
  log::out("[UIA] 浏览器场景 B：选中元素无文字，使用整页文字");
  return page;
}

}  // namespace

// A substring test, unlike the exact comparison used for file managers, because browser image
// names often carry a channel or packaging suffix.
bool is_browser_image(std::string_view image_name) {
  std::string lower = utf8::to_lower(image_name);
  for (auto b : kBrowserNames) {
    if (lower.find(b) != std::string::npos) return true;
  }
  return false;
}

// Sources are ordered from the element outwards, ending with the first window, and the first one
// with non-blank selected text supplies all of it; texts of different sources are never mixed.
std::optional<std::string> read_selected_text(Automation& a, const Element& element) {
  std::vector<Element> sources{element};
  walk_up(a, element, kSelectionParents, field::control_type, [&](const Element& p, const platform::ElementInfo& info) {
    if (!is_one_of(info.control_type, {ct::edit, ct::document, ct::window, ct::pane})) return false;
    sources.push_back(p);
    // Returning true ends the walk, and the window has already been added by then. Edits,
    // documents and panes are added too, but the climb goes on past them.
    return info.control_type == ct::window;
  });
  std::vector<std::string> pieces;
  for (const auto& source : sources) {
    auto ranges = a.tree.selected_texts(source);
    if (!ranges || ranges->empty()) continue;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < std::min(ranges->size(), kRangesPerSource); ++i) {
      // Stops taking ranges once the limit is reached, but does not shorten the current one:
      // ranges of 4,000 and 3,000 characters are both taken, and the joined text is cut below.
      if (chars >= kSelectionChars) break;
      std::string_view trimmed = utf8::trim_space((*ranges)[i]);
      if (trimmed.empty()) continue;
      pieces.emplace_back(trimmed);
      chars += utf8::length(trimmed);
    }
    if (!pieces.empty()) break;
  }
  if (pieces.empty()) return std::nullopt;
  std::string text = join_lines(pieces);
  if (std::size_t n = utf8::length(text); n > kSelectionChars) {
    text = fmt::format("{}\n...[已截断，完整选区共 {} 字符]", utf8::prefix(text, kSelectionChars), n);
  }
  // A single character is not treated as a selection. The test precedes the heading, which would
  // otherwise always make the text long enough.
  if (utf8::length(utf8::trim_space(text)) < 2) return std::nullopt;
  log::outf("[UIA] TextPattern 读取到真实选中文本 {} 字符", utf8::length(text));
  return std::string(kSelectionPrefix) + text;
}

// Blank text counts as none, so callers move on to their next source; other text is returned
// untrimmed. Exactly `limit` characters pass whole, while 8,001 against a limit of 8,000 are cut
// and the marker states 8,001.
std::optional<std::string> read_document_text(Automation& a, const Element& element, std::size_t limit,
                                              CutMarker marker) {
  auto text = a.tree.text(element);
  if (!text || !*text || utf8::trim_space(**text).empty()) return std::nullopt;
  std::size_t n = utf8::length(**text);
  if (n > limit) return content_cut(**text, limit, n, marker);
  return std::move(**text);
}

std::optional<Element> find_document_descendant(Automation& a, const Element& element) {
  // The limit of 1 makes this the first document the search returns; any further ones are ignored.
  auto found = a.tree.find_all(element, platform::Scope::descendants, {.control_type = ct::document}, 1);
  if (!found || found->empty()) return std::nullopt;
  return found->front();
}

// The element's own text wins everywhere, including in browsers, so the browser path runs only
// when the picked element itself offers none.
std::optional<std::string> read_text_content(Automation& a, const Element& element, std::string_view name,
                                             std::int32_t control_type, bool has_value) {
  if (auto own = read_document_text(a, element, kElementTextChars, CutMarker::content)) {
    log::outf("[UIA] TextPattern 提取到 {} 字符文本内容", utf8::length(*own));
    return own;
  }
  if (!in_browser(a, element)) return collect_descendant_text(a, element, name, control_type, has_value);
  return read_browser_text(a, element, name, control_type);
}

}  // namespace orbitane::uia
