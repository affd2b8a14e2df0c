#pragma once
// The desktop's accessibility tree: what other programs' windows hold (buttons, fields, lists,
// texts), read and driven without the mouse or the keyboard.
//
// The tree as this service shows it: one root, the desktop; its children are the top-level windows
// of every program (the programs themselves are not nodes); below a window, its elements in their
// program's order. Elements are reached through handles (`Element`), never kept beyond the
// operation that needs them: a handle stays valid while it is held, but the element behind it can
// go away at any moment (its program ended, the widget was destroyed); calls on such a handle
// fail, they never crash.
//
// Control types use the numbering of the automation records (50000 Button ... 50040 AppBar,
// `ControlType`); the real service maps its toolkit roles onto them with one table.
//
// Errors are texts naming the cause (the bus's or the program's message). Every call is bounded in
// time: a program that does not answer makes the call fail after the service's time limit.
// All methods are safe to call from several threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform {

// An element of the tree. Opaque: only the service that handed it out reads it. Copying a handle
// shares the element; the last copy's destruction lets it go.
struct AccessibleNode {
  virtual ~AccessibleNode() = default;
};
using Element = std::shared_ptr<const AccessibleNode>;

// Control-type ids, as the automation records number them.
namespace control_type {
inline constexpr std::int32_t button = 50000, calendar = 50001, check_box = 50002, combo_box = 50003,
                              edit = 50004, hyperlink = 50005, image = 50006, list_item = 50007,
                              list = 50008, menu = 50009, menu_bar = 50010, menu_item = 50011,
                              progress_bar = 50012, radio_button = 50013, scroll_bar = 50014,
                              slider = 50015, spinner = 50016, status_bar = 50017, tab = 50018,
                              tab_item = 50019, text = 50020, tool_bar = 50021, tool_tip = 50022,
                              tree = 50023, tree_item = 50024, custom = 50025, group = 50026,
                              thumb = 50027, data_grid = 50028, data_item = 50029, document = 50030,
                              split_button = 50031, window = 50032, pane = 50033, header = 50034,
                              header_item = 50035, table = 50036, title_bar = 50037, separator = 50038,
                              semantic_zoom = 50039, app_bar = 50040;
}  // namespace control_type

enum class ToggleState { off, on, indeterminate };

struct ElementRect {
  std::int32_t x = 0, y = 0;  // left, top in screen pixels
  std::int32_t width = 0, height = 0;
};

// What `describe` reads; a field not asked for keeps its default.
namespace element_field {
inline constexpr unsigned name = 1u << 0, automation_id = 1u << 1, class_name = 1u << 2,
                          control_type = 1u << 3, rect = 1u << 4, process = 1u << 5, framework = 1u << 6,
                          states = 1u << 7;
inline constexpr unsigned basic = name | automation_id | class_name | control_type | rect;
inline constexpr unsigned all = basic | process | framework | states;
}  // namespace element_field

struct ElementInfo {
  std::string name;           // the element's label, UTF-8; empty when it has none
  std::string automation_id;  // the id its program gave it (the toolkit's accessible id, else its
                              // "id" attribute); empty when none
  std::string class_name;     // its "class" attribute, else for a window its window class; or empty
  std::int32_t control_type = 0;    // a `control_type` id; 0 when the role is not readable
  std::optional<ElementRect> rect;  // on-screen extents; unset when unreadable
  std::uint32_t process_id = 0;     // the owning program's process; 0 when unknown
  std::string framework;            // the owning program's toolkit ("gtk", "Chromium", ...); or empty
  bool enabled = false;             // states: can be used
  bool focused = false;             // states: has the keyboard focus
  bool password = false;            // a field whose text is hidden (its value is never read)
  std::optional<ToggleState> toggle;  // states: for elements that can be checked
};

enum class Scope { children, descendants };

// Which elements a search finds: all of them, or those of one control type and/or automation id.
struct Condition {
  std::optional<std::int32_t> control_type;
  std::optional<std::string> automation_id;
};

class Accessibility {
 public:
  Accessibility() = default;
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;
  virtual ~Accessibility() = default;

  // The desktop. The first call connects to the accessibility service; error: it cannot be reached
  // (no display, no session or accessibility bus), with the cause. A failed connection is tried
  // again by the next call.
  virtual Result<Element> root() = 0;

  // The fields of `e` named by `fields` (element_field bits). Error: the element is gone (its role
  // cannot be read). A single field that cannot be read keeps its default.
  virtual Result<ElementInfo> describe(const Element& e, unsigned fields) = 0;
  // describe() of each element, in order, in one round: the list's entries fail one by one.
  virtual std::vector<Result<ElementInfo>> describe_all(const std::vector<Element>& elements,
                                                       unsigned fields) = 0;

  // The direct children of `e`, in their order (for the root: the top-level windows).
  // Error: `e` is gone or its children cannot be read.
  virtual Result<std::vector<Element>> children(const Element& e) = 0;
  // The parent of `e`; nothing for the root. A top-level window's parent is the root.
  virtual Result<std::optional<Element>> parent(const Element& e) = 0;

  // The elements below `e` (its children, or all descendants in tree order, depth first) that
  // satisfy `condition`, at most `limit` of them (0: no limit). Error: the search failed as a whole.
  virtual Result<std::vector<Element>> find_all(const Element& e, Scope scope, const Condition& condition,
                                                std::size_t limit) = 0;
  // How many elements find_all would find without a limit.
  virtual Result<std::size_t> count_all(const Element& e, Scope scope, const Condition& condition) = 0;

  // The deepest element at a screen point, searched in the top-level windows; nothing when no
  // window holds the point.
  virtual Result<std::optional<Element>> element_at(std::int32_t x, std::int32_t y) = 0;

  // The element's value as a value field shows it: the text of an editable field, the number of
  // a range (slider, spin box) in decimal; nothing when it has no value or is a password field.
  virtual Result<std::optional<std::string>> value(const Element& e) = 0;
  // The element's whole text; nothing when it has no text interface or is a password field.
  virtual Result<std::optional<std::string>> text(const Element& e) = 0;
  // The selected parts of its text, in order; empty when nothing is selected, it has no text or it
  // is a password field.
  virtual Result<std::vector<std::string>> selected_texts(const Element& e) = 0;
  // Its selected children (list rows, tabs); empty when it has no selection.
  virtual Result<std::vector<Element>> selected_children(const Element& e) = 0;

  // The names of the actions the element offers ("click", "press", "activate", ...), in order.
  virtual Result<std::vector<std::string>> actions(const Element& e) = 0;
  // Performs action number `index` of actions(). Error: no such action or it failed.
  virtual Status do_action(const Element& e, std::size_t index) = 0;
};

}  // namespace orbitane::platform
