/*
 * Keeps a tree of elements in a map from id to node and answers accessibility queries from it.
 * Callers hold handles that carry just an id, and nearly every query goes through one lookup that
 * records the call, applies any failure set for it and then checks that the node still exists. A
 * single mutex guards the tree; it is not recursive, so the internal helpers expect it to be held
 * already and the public methods take it once.
 */
#include "platform/sim/accessibility.hpp"

#include <fmt/format.h>

namespace orbitane::platform {
namespace {

// Holds an id and no pointer to the node, so a handle can outlive its node and simply stop
// resolving.
struct SimNode final : AccessibleNode {
  explicit SimNode(SimAccessibility::NodeId i) : id(i) {}
  SimAccessibility::NodeId id;
};

constexpr const char* kGone = "the element is no longer available";

}  // namespace

SimAccessibility::NodeId SimAccessibility::add(NodeId parent, SimElement element) {
  std::lock_guard lock(mu_);
  // Ids count up and are not reused, so an old handle can't come to stand for a newer element.
  NodeId id = next_++;
  nodes_[id] = Node{parent, std::move(element), {}, {}};
  nodes_[parent].children.push_back(id);
  return id;
}

void SimAccessibility::remove(NodeId id) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || id == kDesktop) return;
  auto& siblings = nodes_[it->second.parent].children;
  std::erase(siblings, id);
  // Walks the subtree with a work list instead of recursion. A node's children are queued before
  // it is erased, because erasing destroys the list that names them.
  std::vector<NodeId> todo{id};
  while (!todo.empty()) {
    NodeId n = todo.back();
    todo.pop_back();
    auto found = nodes_.find(n);
    if (found == nodes_.end()) continue;
    todo.insert(todo.end(), found->second.children.begin(), found->second.children.end());
    nodes_.erase(found);
  }
}

void SimAccessibility::set_selected(NodeId parent, std::vector<NodeId> selected) {
  std::lock_guard lock(mu_);
  nodes_[parent].selected = std::move(selected);
}

// The cast is unchecked: the handle must be non-null and made by this service.
SimAccessibility::NodeId SimAccessibility::id_of(const Element& e) { return static_cast<const SimNode&>(*e).id; }

// Each call makes a new object, so two handles to one node differ as pointers; compare them
// through id_of.
Element SimAccessibility::handle(NodeId id) { return std::make_shared<SimNode>(id); }

// Call with mu_ held, and use the returned pointer only while it stays held, since a removal would
// leave it dangling. Recording comes before the lookup, so calls on removed nodes are recorded
// too, and a failure set for the op wins over the error for a gone element.
Result<const SimAccessibility::Node*> SimAccessibility::live(std::string_view op, const Element& e) const {
  NodeId id = id_of(e);
  std::string target = std::to_string(id);
  if (auto st = record(fmt::format("{} {}", op, id), op, target); !st) return std::unexpected(st.error());
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return fail_text(kGone);
  return &it->second;
}

Result<Element> SimAccessibility::root() {
  if (auto st = record("root 0", "root", "0"); !st) return std::unexpected(st.error());
  return handle(kDesktop);
}

Result<ElementInfo> SimAccessibility::describe(const Element& e, unsigned fields) {
  std::lock_guard lock(mu_);
  auto n = live("describe", e);
  if (!n) return std::unexpected(n.error());
  // The desktop has a fixed description, whatever fields were asked for.
  if (id_of(e) == kDesktop) return ElementInfo{.name = "Desktop", .control_type = control_type::pane, .enabled = true};
  // As the real tree: the role (control type, password) is always read, the rest only when asked.
  namespace f = element_field;
  const ElementInfo& all = (*n)->element.info;
  ElementInfo info{.control_type = all.control_type, .password = all.password};
  if (fields & f::name) info.name = all.name;
  if (fields & f::automation_id) info.automation_id = all.automation_id;
  if (fields & f::class_name) info.class_name = all.class_name;
  if (fields & f::rect) info.rect = all.rect;
  if (fields & f::process) info.process_id = all.process_id;
  if (fields & f::framework) info.framework = all.framework;
  if (fields & f::states) {
    info.enabled = all.enabled;
    info.focused = all.focused;
    info.toggle = all.toggle;
  }
  return info;
}

// Takes no lock itself because describe() does, and locking twice would deadlock. The tree can
// therefore change between two elements. Results keep the order of the input, and a failed element
// puts its error in its own slot without stopping the rest.
std::vector<Result<ElementInfo>> SimAccessibility::describe_all(const std::vector<Element>& elements, unsigned fields) {
  std::vector<Result<ElementInfo>> out;
  out.reserve(elements.size());
  for (const auto& e : elements) out.push_back(describe(e, fields));
  return out;
}

Result<std::vector<Element>> SimAccessibility::children(const Element& e) {
  std::lock_guard lock(mu_);
  auto n = live("children", e);
  if (!n) return std::unexpected(n.error());
  std::vector<Element> out;
  for (NodeId c : (*n)->children) out.push_back(handle(c));
  return out;
}

Result<std::optional<Element>> SimAccessibility::parent(const Element& e) {
  std::lock_guard lock(mu_);
  auto n = live("parent", e);
  if (!n) return std::unexpected(n.error());
  // The desktop's stored parent is its own id, so without this check a walk upwards would never
  // end.
  if (id_of(e) == kDesktop) return std::nullopt;
  return handle((*n)->parent);
}

// Lists matches depth first, each parent before its children, leaving out the starting node. An
// unset condition field matches everything, and a limit of 0 means no limit. With window 1 holding
// element 2, followed by window 3, an empty condition over descendants gives 1, 2, 3; a limit of 2
// stops at 1, 2.
void SimAccessibility::collect(NodeId from, Scope scope, const Condition& c, std::size_t limit,
                               std::vector<NodeId>& out) const {
  auto it = nodes_.find(from);
  if (it == nodes_.end()) return;
  for (NodeId child : it->second.children) {
    if (limit != 0 && out.size() >= limit) return;
    const auto& info = nodes_.at(child).element.info;
    if ((!c.control_type || info.control_type == *c.control_type) &&
        (!c.automation_id || info.automation_id == *c.automation_id)) {
      out.push_back(child);
    }
    // Children are searched even when their parent did not match.
    if (scope == Scope::descendants) collect(child, scope, c, limit, out);
  }
}

Result<std::vector<Element>> SimAccessibility::find_all(const Element& e, Scope scope, const Condition& c,
                                                        std::size_t limit) {
  std::lock_guard lock(mu_);
  auto n = live("find_all", e);
  if (!n) return std::unexpected(n.error());
  std::vector<NodeId> ids;
  collect(id_of(e), scope, c, limit, ids);
  std::vector<Element> out;
  for (NodeId id : ids) out.push_back(handle(id));
  return out;
}

Result<std::size_t> SimAccessibility::count_all(const Element& e, Scope scope, const Condition& c) {
  std::lock_guard lock(mu_);
  auto n = live("count_all", e);
  if (!n) return std::unexpected(n.error());
  std::vector<NodeId> ids;
  collect(id_of(e), scope, c, 0, ids);
  return ids.size();
}

Result<std::optional<Element>> SimAccessibility::element_at(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mu_);
  if (auto st = record(fmt::format("element_at {},{}", x, y), "element_at"); !st) return std::unexpected(st.error());
  // The right and bottom edges are outside: x = 10 with width 5 covers 10 to 14. An element
  // without a rectangle is never hit.
  auto holds = [&](NodeId id) {
    const auto& r = nodes_.at(id).element.info.rect;
    return r && x >= r->x && y >= r->y && x - r->x < r->width && y - r->y < r->height;
  };
  std::optional<NodeId> at;
  // The first window in child order that holds the point wins, so windows added earlier count as
  // lying on top.
  for (NodeId w : nodes_.at(kDesktop).children) {
    if (holds(w)) {
      at = w;
      break;
    }
  }
  if (!at) return std::nullopt;
  // Goes down one level per pass, into the first child holding the point, and stops when none
  // does. A child reaching beyond its parent is not found there.
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (NodeId c : nodes_.at(*at).children) {
      if (holds(c)) {
        at = c;
        deeper = true;
        break;
      }
    }
  }
  return handle(*at);
}

Result<std::optional<std::string>> SimAccessibility::value(const Element& e) {
  std::lock_guard lock(mu_);
  auto n = live("value", e);
  if (!n) return std::unexpected(n.error());
  // A password field answers like an element that has no value, not with an error.
  if ((*n)->element.info.password) return std::nullopt;
  return (*n)->element.value;
}

Result<std::optional<std::string>> SimAccessibility::text(const Element& e) {
  std::lock_guard lock(mu_);
  auto n = live("text", e);
  if (!n) return std::unexpected(n.error());
  if ((*n)->element.info.password) return std::nullopt;
  return (*n)->element.text;
}

Result<std::vector<std::string>> SimAccessibility::selected_texts(const Element& e) {
  std::lock_guard lock(mu_);
  auto n = live("selected_texts", e);
  if (!n) return std::unexpected(n.error());
  if ((*n)->element.info.password) return std::vector<std::string>{};
  return (*n)->element.selected_texts;
}

Result<std::vector<Element>> SimAccessibility::selected_children(const Element& e) {
  std::lock_guard lock(mu_);
  auto n = live("selected_children", e);
  if (!n) return std::unexpected(n.error());
  std::vector<Element> out;
  for (NodeId c : (*n)->selected) out.push_back(handle(c));
  return out;
}

Result<std::vector<std::string>> SimAccessibility::actions(const Element& e) {
  std::lock_guard lock(mu_);
  auto n = live("actions", e);
  if (!n) return std::unexpected(n.error());
  return (*n)->element.actions;
}

Status SimAccessibility::do_action(const Element& e, std::size_t index) {
  std::lock_guard lock(mu_);
  auto n = live("do_action", e);
  if (!n) return std::unexpected(n.error());
  const auto& actions = (*n)->element.actions;
  // Indexes start at 0. An index past the end leaves only the do_action call in the record, with
  // no performed entry; a valid one adds that entry and changes nothing in the tree.
  if (index >= actions.size()) return fail("the element has no action {}", index);
  (void)record(fmt::format("performed {} {}", id_of(e), actions[index]), "performed");
  return {};
}

std::shared_ptr<SimAccessibility> make_sim_accessibility() { return std::make_shared<SimAccessibility>(); }

}  // namespace orbitane::platform
