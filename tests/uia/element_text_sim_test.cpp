// Selected text and text content on a scripted desktop: the marker texts, the cuts at their limits,
// the order of the sources and the browser scenarios, with their log lines.
#include <gtest/gtest.h>

#include "core/utf8.hpp"
#include "platform/sim/accessibility.hpp"
#include "platform/sim/system_info.hpp"
#include "support/stdout_capture.hpp"
#include "uia/sim_scene.hpp"
#include "uia/element_text.hpp"

namespace orbitane::uia {
namespace {

using platform::SimAccessibility;
using platform::SimElement;
namespace ct = platform::control_type;
using Id = SimAccessibility::NodeId;
using sim::el;
using sim::lines;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class ElementText : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kBrowserPid = 77;
  void SetUp() override { processes_.set_image_path(kBrowserPid, "/usr/lib/chromium/chromium"); }

  Id add(Id parent, SimElement e) { return tree_.add(parent, std::move(e)); }
  platform::Element handle(Id id) { return sim::handle(tree_, id); }
  std::optional<std::string> selection(Id id) { return read_selected_text(a_, handle(id)); }
  std::optional<std::string> content(Id id, bool has_value = false) {
    auto info = tree_.describe(handle(id), platform::element_field::all);
    return read_text_content(a_, handle(id), info->name, info->control_type, has_value);
  }

  SimAccessibility tree_;
  platform::SimSystemInfo processes_;
  Automation a_{tree_, processes_};
};

TEST_F(ElementText, SelectionCasesGiveTheMarkedText) {
  const std::string a6000 = repeat("a", 6000);
  const std::string han5001 = repeat("字", 5001);
  struct Case {
    std::vector<std::string> ranges;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"x"}, std::nullopt},
      {{"  x \n"}, std::nullopt},
      {{"ab"}, "【用户选中的内容】\nab"},
      {{" a ", "   ", "b"}, "【用户选中的内容】\na\nb"},
      {{a6000}, "【用户选中的内容】\n" + repeat("a", 5000) + "\n...[已截断，完整选区共 6000 字符]"},
      {{repeat("a", 5000)}, "【用户选中的内容】\n" + repeat("a", 5000)},
      // Characters, not bytes, are counted.
      {{han5001}, "【用户选中的内容】\n" + repeat("字", 5000) + "\n...[已截断，完整选区共 5001 字符]"},
      // No range is read once 5000 characters are in; the joins count towards the cut.
      {{repeat("a", 5000), "late"}, "【用户选中的内容】\n" + repeat("a", 5000)},
      {{repeat("a", 4999), "bc"}, "【用户选中的内容】\n" + repeat("a", 4999) + "\n\n...[已截断，完整选区共 5002 字符]"},
      // Only the first eight ranges.
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9"}, "【用户选中的内容】\n1\n2\n3\n4\n5\n6\n7\n8"},
  };
  for (const auto& c : cases) {
    SimElement e = el("", ct::edit);
    e.selected_texts = c.ranges;
    Id id = add(SimAccessibility::kDesktop, e);
    EXPECT_EQ(selection(id), c.expected) << c.ranges.front().substr(0, 20);
  }
  test::StdoutCapture out;
  SimElement e = el("", ct::edit);
  e.selected_texts = {a6000};
  (void)selection(add(SimAccessibility::kDesktop, e));
  EXPECT_EQ(lines(out), std::vector<std::string>{"TextPattern 读取到真实选中文本 5023 字符"});
}

TEST_F(ElementText, SelectionSourcesWalkUpToTheWindow) {
  SimElement outer = el("Outer", ct::pane);
  outer.selected_texts = {"outside the window"};
  Id pane = add(SimAccessibility::kDesktop, outer);
  SimElement window = el("Editor", ct::window);
  Id w = add(pane, window);
  SimElement doc = el("", ct::document);
  doc.selected_texts = {"from the document"};
  Id d = add(w, doc);
  Id group = add(d, el("", ct::group));  // not a source
  SimElement field = el("", ct::edit);
  field.selected_texts = {"   "};  // selected blanks: no piece
  Id f = add(group, field);
  EXPECT_EQ(selection(f), "【用户选中的内容】\nfrom the document");
  // A failed read passes the source over; after the window nothing is tried.
  tree_.set_failure("selected_texts", "failed", std::to_string(d));
  EXPECT_EQ(selection(f), std::nullopt);
}

TEST_F(ElementText, ElementTextAndDescendantNames) {
  SimElement exact = el("", ct::edit);
  exact.text = repeat("é", 5000);
  SimElement over = el("", ct::edit);
  over.text = repeat("é", 5001);
  EXPECT_EQ(content(add(SimAccessibility::kDesktop, exact)), repeat("é", 5000));
  {
    test::StdoutCapture out;
    EXPECT_EQ(content(add(SimAccessibility::kDesktop, over)), repeat("é", 5000) + "\n...[已截断，完整内容共 5001 字符]");
    EXPECT_EQ(lines(out), std::vector<std::string>{"TextPattern 提取到 5023 字符文本内容"});
  }
  // A pane whose own text is blank: the names of its descendants, once they pass 10 bytes.
  SimElement blank = el("", ct::pane);
  blank.text = " \n ";
  Id pane = add(SimAccessibility::kDesktop, blank);
  add(pane, el("OK", ct::button));
  add(pane, el("A", ct::text));
  Id inner = add(pane, el("", ct::group));
  add(inner, el("Cancel", ct::button));
  EXPECT_EQ(content(pane), std::nullopt);  // OK and Cancel: 8 bytes
  add(pane, el("Settings", ct::button));
  test::StdoutCapture out;
  EXPECT_EQ(content(pane), "OK\nCancel\nSettings");
  EXPECT_EQ(lines(out), std::vector<std::string>{"子元素文本收集到 18 字符（来自 3 个元素）"});
  // A blank edit field reads the names around it, in the nearest group; one with a value does not.
  Id form = add(SimAccessibility::kDesktop, el("", ct::group));
  add(form, el("Your user name", ct::text));
  Id field = add(form, el("", ct::edit));
  EXPECT_EQ(content(field), "Your user name");
  EXPECT_EQ(content(field, true), std::nullopt);
  // A button is no container.
  EXPECT_EQ(content(add(form, el("Go", ct::button))), std::nullopt);
}

TEST_F(ElementText, DescendantNamesStopAtTheirLimits) {
  Id list = add(SimAccessibility::kDesktop, el("", ct::list));
  for (int i = 0; i < 150; ++i) add(list, el("Row " + std::to_string(i), ct::list_item));
  auto hundred = content(list);
  ASSERT_TRUE(hundred);
  EXPECT_TRUE(hundred->ends_with("\nRow 99"));
  Id big = add(SimAccessibility::kDesktop, el("", ct::list));
  for (int i = 0; i < 3; ++i) add(big, el(repeat("x", 2400), ct::list_item));
  auto cut = content(big);  // the third name passes 5000 bytes: 7202 characters, cut
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, repeat("x", 2400) + "\n" + repeat("x", 2400) + "\n" + repeat("x", 2400).substr(0, 198) +
                      "\n...[已截断，完整内容共 7202 字符]");
}

TEST_F(ElementText, BrowserScenarios) {
  auto page = [&](std::string text) {
    Id w = add(SimAccessibility::kDesktop, el("Browser", ct::window, kBrowserPid));
    SimElement d = el("Page", ct::document, kBrowserPid);
    d.text = std::move(text);
    return add(w, d);
  };
  const std::string phrase = "Read the full release notes";  // 27 characters
  Id doc = page("The page text.");
  Id link = add(doc, el(phrase, ct::hyperlink, kBrowserPid));
  {
    test::StdoutCapture out;
    EXPECT_EQ(content(link), "【鼠标命中的文字】\n" + phrase + "\n\n【页面完整内容（补充上下文）】\nThe page text.");
    EXPECT_EQ(lines(out), (std::vector<std::string>{"浏览器 Document TextPattern 提取到 14 字符",
                                                    "浏览器场景 A：鼠标命中 27 字符文字，附加整页上下文"}));
  }
  // A short menu whose pieces fall short of 20 bytes, and a short link: the page text alone.
  Id menu = add(doc, el("Menu", ct::list, kBrowserPid));
  add(menu, el("Products", ct::list_item, kBrowserPid));
  add(menu, el("About us", ct::list_item, kBrowserPid));
  add(menu, el("OK", ct::list_item, kBrowserPid));
  {
    test::StdoutCapture out;
    EXPECT_EQ(content(menu), "The page text.");
    EXPECT_EQ(lines(out).back(), "浏览器场景 B：选中元素无文字，使用整页文字");
  }
  EXPECT_EQ(content(add(doc, el("Home", ct::hyperlink, kBrowserPid))), "The page text.");
  add(menu, el("Contact and support", ct::list_item, kBrowserPid));
  {
    test::StdoutCapture out;
    EXPECT_EQ(content(menu), "【鼠标命中区域内容】\nProducts\nAbout us\nContact and support\n\n"
                             "【页面完整内容（补充上下文）】\nThe page text.");
    auto l = lines(out);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1], "浏览器容器子元素收集到 37 字符（来自 3 个元素）");
    EXPECT_EQ(l[2], "浏览器场景 A'：容器子元素收集 37 字符文字，附加整页上下文");
  }
  // A 9,000-character page is cut to 8,000 with a backslash and n before the marker.
  Id long_doc = page(repeat("p", 9000));
  EXPECT_EQ(content(add(long_doc, el("Go", ct::button, kBrowserPid))),
            repeat("p", 8000) + "\\n...[已截断，完整内容共 9000 字符]");
  // The image name needs only contain a browser's name.
  processes_.set_image_path(kBrowserPid, "/opt/edge/msedgewebview2.exe");
  EXPECT_TRUE(content(link).value_or("").starts_with("【鼠标命中的文字】\n"));
  processes_.set_image_path(kBrowserPid, "/usr/bin/gedit");
  EXPECT_EQ(content(link), std::nullopt);  // no browser: a link is no container
}

TEST_F(ElementText, BrowserWithoutAnyDocument) {
  Id w = add(SimAccessibility::kDesktop, el("Browser", ct::window, kBrowserPid));
  Id group = add(w, el("", ct::group, kBrowserPid));
  const std::string phrase = "A heading of some length";
  Id heading = add(group, el(phrase, ct::text, kBrowserPid));
  test::StdoutCapture out;
  EXPECT_EQ(content(heading), "【鼠标命中的文字】\n" + phrase);
  EXPECT_EQ(content(add(group, el("Go", ct::button, kBrowserPid))), std::nullopt);
  auto l = lines(out);
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], "未找到 Document 祖先，尝试向下搜索 Document 子孙...");
  EXPECT_EQ(l[1], "向上/向下均未找到 Document 元素，跳过浏览器全文提取");
  EXPECT_EQ(l[2], "浏览器场景 A：鼠标命中 24 字符文字，附加整页上下文");
  // A document below the picked element is found by the search downwards.
  SimElement d = el("", ct::document, kBrowserPid);
  d.text = "Inner page";
  Id holder = add(w, el("", ct::pane, kBrowserPid));
  add(holder, d);
  EXPECT_EQ(content(holder), "Inner page");
}

}  // namespace
}  // namespace orbitane::uia
