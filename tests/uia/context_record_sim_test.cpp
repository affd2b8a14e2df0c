// The element context record on a scripted desktop: the full record, the file-manager redirect
// with its lines, the bounded walks, and calls that fail or an element that goes away mid-call.
#include <gtest/gtest.h>

#include "platform/sim/accessibility.hpp"
#include "platform/sim/system_info.hpp"
#include "support/scoped_env.hpp"
#include "support/stdout_capture.hpp"
#include "uia/sim_scene.hpp"
#include "support/temp_dir.hpp"
#include "uia/context_record.hpp"

namespace orbitane::uia {
namespace {

using platform::SimAccessibility;
using platform::SimElement;
namespace ct = platform::control_type;
using Id = SimAccessibility::NodeId;
using sim::el;
using sim::lines;

class ContextRecord : public ::testing::Test {
 protected:
  // The process id decides how a pick is treated: elements of kFileManager may be redirected to a
  // file, those of kEditor are not.
  static constexpr std::uint32_t kFileManager = 40, kEditor = 41;
  void SetUp() override {
    // The shell step looks on disk: at an empty home only.
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", (home_.path() / ".config").string());
    env_.set("XDG_DATA_HOME", (home_.path() / "data").string());
    env_.set("XDG_DATA_DIRS", (home_.path() / "share").string());
    // Folder variables inherited from the machine running the test could otherwise lead the shell
    // step out of the empty home.
    for (const char* v : {"PUBLIC", "USERPROFILE", "PROGRAMDATA", "APPDATA", "OneDrive", "OneDriveCommercial",
                          "OneDriveConsumer"}) {
      env_.unset(v);
    }
    // The record takes process_path from here and process_name from its last component, "nautilus"
    // or "gedit".
    processes_.set_image_path(kFileManager, "/usr/bin/nautilus");
    processes_.set_image_path(kEditor, "/usr/bin/gedit");
  }
  Id add(Id parent, SimElement e) { return tree_.add(parent, std::move(e)); }
  platform::Element handle(Id id) { return sim::handle(tree_, id); }
  // The handle is made from the id at the time of the call; a test that needs a handle to a
  // removed node has to take it before the removal.
  UiaElementInfo record(Id id) { return parse_element_info(a_, handle(id)); }
  // A file-manager window holding a list with the given rows (all list items).
  Id file_window(std::uint32_t pid, const std::vector<std::string>& rows) {
    // Each call replaces list_ and rows_, so they describe the latest window only; rows_[i] is the
    // node of rows[i].
    Id w = add(SimAccessibility::kDesktop, el("Home", ct::window, pid));
    list_ = add(w, el("Files", ct::list, pid));
    rows_.clear();
    for (const auto& r : rows) rows_.push_back(add(list_, el(r, ct::list_item, pid)));
    return w;
  }

  test::TempDir home_;
  test::ScopedEnv env_;
  SimAccessibility tree_;
  platform::SimSystemInfo processes_;
  // Built from tree_ and processes_, so it has to be declared after both.
  Automation a_{tree_, processes_};
  Id list_ = 0;
  std::vector<Id> rows_;
};

TEST_F(ContextRecord, FullRecordOfAnEditField) {
  Id w = add(SimAccessibility::kDesktop, el("Notes - Editor", ct::window, kEditor));
  // The nameless window sits between the field and the named one: the search for a title must pass
  // over it and go on to "Notes - Editor".
  Id unnamed = add(w, el("", ct::window, kEditor));
  SimElement field = el("Body", ct::edit, kEditor);
  field.info.class_name = "GtkTextView";
  field.info.automation_id = "body";
  field.info.framework = "gtk";
  field.info.toggle = platform::ToggleState::indeterminate;
  // An empty value is still a value: the record keeps "" and does not leave the field unset.
  field.value = "";
  field.text = "Dear all,\nthe meeting moves.";
  field.selected_texts = {"the meeting"};
  Id f = add(unnamed, field);
  UiaElementInfo expected;
  expected.name = "Body";
  expected.class_name = "GtkTextView";
  expected.control_type = "Edit";
  expected.automation_id = "body";
  // The test sets no rectangle on the field, so these are the numbers el() gives its elements.
  expected.bounding_rectangle = std::array<double, 4>{10, 20, 300, 200};
  expected.value = "";
  expected.toggle_state = "Indeterminate";
  expected.is_enabled = true;
  expected.process_id = kEditor;
  expected.process_name = "gedit";
  expected.process_path = "/usr/bin/gedit";
  expected.window_title = "Notes - Editor";
  expected.framework_id = "gtk";
  expected.selected_text = "【用户选中的内容】\nthe meeting";
  expected.text_content = "Dear all,\nthe meeting moves.";
  EXPECT_EQ(to_json(record(f)).dump(), to_json(expected).dump());
}

TEST_F(ContextRecord, RectangleProcessWindowAndSummaryRules) {
  Id w = add(SimAccessibility::kDesktop, el("", ct::window));  // a window without a name: no title
  SimElement flat = el("Flat", ct::pane);
  // A width of 0 is enough to leave the rectangle unset, although the height is 40.
  flat.info.rect = platform::ElementRect{5, 5, 0, 40};
  Id pane = add(w, flat);
  add(pane, el("", ct::image));
  add(pane, el("", ct::button));
  // The pane now has 22 children. The first 15 are the image, the button and Item 0 to Item 12;
  // the limit applies before the image is dropped, which leaves 14 entries.
  for (int i = 0; i < 20; ++i) add(pane, el("Item " + std::to_string(i), ct::text));
  auto r = record(pane);
  EXPECT_FALSE(r.bounding_rectangle);
  EXPECT_EQ(r.process_id, 0u);  // id 0: neither name nor path
  EXPECT_FALSE(r.process_name || r.process_path || r.window_title || r.value || r.toggle_state);
  ASSERT_TRUE(r.children_summary);
  ASSERT_EQ(r.children_summary->size(), 14u);  // the first 15 children, the unnamed image left out
  // A missing name alone does not drop a child: the nameless button stays, with an empty name.
  EXPECT_EQ(to_json(r.children_summary->front()).dump(), R"({"control_type":"Button","name":""})");
  EXPECT_EQ(r.children_summary->back().name, "Item 12");
  // Unset fields are left out of the JSON altogether, not written as null.
  auto j = to_json(r);
  for (const char* key : {"browser_url", "is_text_cursor", "ocr_capture_requested", "ocr_capture_region",
                          "ocr_capture_source", "shortcut_path", "resolved_file_path", "is_directory"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  // A window element is its own title, when named; the walk up stops after 15 parents.
  EXPECT_EQ(record(add(SimAccessibility::kDesktop, el("Solo", ct::window))).window_title, "Solo");
  Id top = add(SimAccessibility::kDesktop, el("Deep Window", ct::window));
  Id at = top;
  // After the loop the last group has 14 groups above it and then the window, its 15th parent. A
  // button below that group has the window as its 16th and gets no title.
  for (int i = 0; i < 15; ++i) at = add(at, el("", ct::group));
  EXPECT_EQ(record(at).window_title, "Deep Window");  // the 15th parent
  EXPECT_EQ(record(tree_.add(at, el("", ct::button))).window_title, std::nullopt);
  // The same window is found from two levels down, so the missing title above comes from the depth
  // and not from the window.
  EXPECT_EQ(record(tree_.add(tree_.add(top, el("", ct::group)), el("", ct::button))).window_title, "Deep Window");
}

TEST_F(ContextRecord, FileManagerPickTakesTheSelectedFile) {
  file_window(kFileManager, {"photos", "notes.txt"});
  // The second row is selected, so a redirect that simply took the first row would give "photos"
  // and fail.
  tree_.set_selected(list_, {rows_[1]});
  // The capture has to be in place before the record is built, or the lines would be missed.
  test::StdoutCapture out;
  auto r = record(list_);
  EXPECT_EQ(r.name, "notes.txt");
  EXPECT_EQ(r.control_type, "ListItem");
  EXPECT_EQ(r.window_title, "Home");  // the other fields still describe the list
  EXPECT_FALSE(r.children_summary);   // a list item is no container
  auto l = lines(out);
  // Guards the two indexed reads below; further lines may follow them.
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0], "资源管理器降级: 拾取到 [List] \"Files\"，尝试 SelectionPattern 获取选中文件...");
  EXPECT_EQ(l[1], "SelectionPattern 命中: 原始元素 [List] \"Files\" → 选中项 \"notes.txt\"");
}

TEST_F(ContextRecord, FileManagerPickWithoutSelectionTakesTheFirstFile) {
  std::vector<std::string> rows;
  for (int i = 0; i < 20; ++i) rows.push_back("folder " + std::to_string(i));
  rows.push_back("late.txt");  // the 21st child: never looked at
  file_window(kFileManager, rows);
  // The label is a child of the list, so the redirect must first climb to the list. Nothing is
  // selected there, which forces the fallback to the children.
  Id label = add(list_, el("Selected 0 items", ct::text, kFileManager));
  {
    test::StdoutCapture out;
    auto r = record(label);
    // The 20 folder rows use up the search and none of them counts as a file, so the label keeps
    // its own identity.
    EXPECT_EQ(r.name, "Selected 0 items");
    EXPECT_EQ(r.control_type, "Text");
    EXPECT_EQ(lines(out)[1], "SelectionPattern 未找到选中项，尝试遍历子元素...");
  }
  // Removing one folder moves late.txt from the 21st place to the 20th, just inside the limit.
  tree_.remove(rows_[0]);
  test::StdoutCapture out;
  auto r = record(label);
  EXPECT_EQ(r.name, "late.txt");
  EXPECT_EQ(r.control_type, "ListItem");
  // The third line: the notice of the redirect and the one about the missing selection come before
  // it.
  EXPECT_EQ(lines(out)[2], "子元素遍历命中: 原始元素 [Text] \"Selected 0 items\" → 第一个文件 \"late.txt\"");
}

TEST_F(ContextRecord, WhenTheRedirectDoesNotRun) {
  file_window(kFileManager, {"a.txt"});
  // With a.txt selected, a redirect that ran by mistake would change the name and be noticed.
  tree_.set_selected(list_, {rows_[0]});
  struct Case {
    std::string name;
    std::int32_t type;
    std::uint32_t pid;
  };
  // Each case breaks one condition of the redirect: the name must not look like a file, the
  // element must not be a list item already, and the process must be the file manager.
  const Case cases[] = {
      {"Report.PDF", ct::text, kFileManager},  // file-like in any case
      {"README", ct::list_item, kFileManager}, // already a list item
      {"Status", ct::text, kEditor},           // another program
  };
  for (const auto& c : cases) {
    // The element goes under the list that has the selection, so its place in the tree cannot be
    // what stops the redirect.
    Id id = add(list_, el(c.name, c.type, c.pid));
    test::StdoutCapture out;
    auto r = record(id);
    EXPECT_EQ(r.name, c.name);
    for (const auto& line : lines(out)) EXPECT_EQ(line.find("SelectionPattern"), std::string::npos) << c.name;
  }
  // No list or grid within ten parents: the element keeps its own name.
  Id w = add(SimAccessibility::kDesktop, el("Other", ct::window, kFileManager));
  Id at = add(w, el("Grid", ct::data_grid, kFileManager));
  // The ten groups fill the ten parents the search may visit; the grid is the 11th and is not
  // reached.
  for (int i = 0; i < 10; ++i) at = add(at, el("", ct::group, kFileManager));
  Id deep = add(at, el("Deep label", ct::text, kFileManager));
  test::StdoutCapture out;
  EXPECT_EQ(record(deep).name, "Deep label");
  auto l = lines(out);
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[1], "资源管理器降级: 未找到 List/DataGrid 容器");
}

// Every read may fail: the record still comes back, with that field unset.
TEST_F(ContextRecord, FailedReadsLeaveTheirFieldsUnset) {
  Id w = add(SimAccessibility::kDesktop, el("Editor", ct::window, kEditor));
  // A pane is a container, so the record has a children summary to lose.
  SimElement field = el("Body", ct::pane, kEditor);
  field.value = "v";
  field.text = "some text";
  field.selected_texts = {"some"};
  Id f = add(w, field);
  add(f, el("Child", ct::button, kEditor));
  auto full = record(f);
  // Proves that each of these fields is set while the reads work; without it the checks after the
  // failures could pass for a field that was never filled.
  ASSERT_TRUE(full.value && full.selected_text && full.text_content && full.window_title && full.children_summary);
  // The failures are tied to this node's id, so reads of other nodes still work.
  const std::string target = std::to_string(f);
  tree_.set_failure("value", "gone", target);
  tree_.set_failure("selected_texts", "gone", target);
  tree_.set_failure("text", "gone", target);
  tree_.set_failure("find_all", "gone", target);
  // Without a parent the walk up cannot start, so the title is lost even though the window above
  // is named.
  tree_.set_failure("parent", "gone", target);
  auto r = record(f);
  EXPECT_EQ(r.name, "Body");
  EXPECT_FALSE(r.value || r.selected_text || r.text_content || r.window_title || r.children_summary);
  // The process name does not depend on the reads that fail here: describe still works and
  // supplies the process id.
  EXPECT_EQ(r.process_name, "gedit");
  // Gone before the first read: the empty identity.
  Id g = add(w, el("Gone soon", ct::button, kEditor));
  // Taken while the node exists; record() would ask for a handle only after the removal.
  auto h = handle(g);
  tree_.remove(g);
  auto empty = parse_element_info(a_, h);
  EXPECT_EQ(to_json(empty).dump(), R"({"name":"","class_name":"","control_type":"Control_0","automation_id":""})");
}

}  // namespace
}  // namespace orbitane::uia
