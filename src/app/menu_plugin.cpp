/*
 * Keeps the pages' menus as a graph of shared nodes, filed as resources of the calling window, and
 * turns such a graph into plain entries when a menu opens. A call finds its node through lookup or
 * menu_of, then takes the single lock in Menus to read or change it; new nodes are built before
 * that lock is taken, because make_node takes it itself. A popup gives the window copied entries
 * and a callback that ends in chosen, which finds the node again by its id. A node may sit in
 * several menus; add_items refuses cycles.
 */
#include "app/menu_plugin.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "app/window_plugin.hpp"

namespace orbitane::app::menu_plugin {
namespace {

using shell::MenuEntry;

// text and accelerator are defaults that a page's own options override. edit is passed on in the
// shown entry; the window actions and Quit have none, because chosen carries them out by name.
struct Predefined {
  std::string_view name, text, edit, accelerator;
};
// The predefined items this desktop has.
constexpr std::array<Predefined, 11> kPredefined{{
    {"Separator", "", "", ""},
    {"Copy", "Copy", "copy", "Ctrl+C"},
    {"Cut", "Cut", "cut", "Ctrl+X"},
    {"Paste", "Paste", "paste", "Ctrl+V"},
    {"SelectAll", "Select All", "select_all", "Ctrl+A"},
    {"Undo", "Undo", "undo", "Ctrl+Z"},
    {"Redo", "Redo", "redo", "Ctrl+Shift+Z"},
    {"Minimize", "Minimize", "", ""},
    {"Hide", "Hide", "", ""},
    {"CloseWindow", "Close Window", "", "Ctrl+W"},
    {"Quit", "Quit", "", "Ctrl+Q"},
}};

// Exact, case-sensitive match. No row has an empty name, so an ordinary item, whose predefined
// field is empty, gives null; append_entries relies on that. The pointer refers to the constant
// table and stays valid.
const Predefined* predefined(std::string_view name) {
  auto it = std::ranges::find(kPredefined, name, &Predefined::name);
  return it == kPredefined.end() ? nullptr : &*it;
}

constexpr std::array<std::string_view, 6> kKinds{"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};

bool holds_items(const MenuNode& n) { return n.kind == "Menu" || n.kind == "Submenu"; }

// make calls this without the lock, which works because rid and id are not changed once make_node
// has returned.
Json pair_of(const MenuNode& n) { return Json::array({n.rid, n.id}); }
Json triple_of(const MenuNode& n) { return Json::array({n.rid, n.kind, n.id}); }

// The page's menu `rid` of `kind`.
Result<std::shared_ptr<MenuNode>> lookup(const Call& c, std::uint32_t rid, std::string_view kind) {
  auto n = c.resources.get<MenuNode>(c.window, rid);
  if (!n) return fail_text(n.error());
  // The page must name the kind the node was made with: asking for a Submenu with rid 7 as "Menu"
  // fails here instead of being treated as a Menu.
  if ((*n)->kind != kind) return fail("resource id {} is a {}, not a {}", rid, (*n)->kind, kind);
  return *n;
}

// A missing key and a null both read as none, so the caller's default applies. A value of the
// wrong type throws, which make_node turns into an error.
template <class T>
std::optional<T> field(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// The kind of inline item options, from their keys.
std::string kind_of_options(const Json& o) {
  // The order decides when several keys are present: "item" wins over "items", and so on down. The
  // key alone counts, so {"checked": null} is a Check that starts unchecked.
  if (o.contains("item")) return "Predefined";
  if (o.contains("items")) return "Submenu";
  if (o.contains("checked")) return "Check";
  if (o.contains("icon")) return "Icon";
  return "MenuItem";
}

// Whether `root` is `node` or holds it at any depth (each node looked at once).
bool reaches(const MenuNode* root, const MenuNode* node) {
  std::set<const MenuNode*> seen;
  std::vector<const MenuNode*> todo{root};
  while (!todo.empty()) {
    const MenuNode* n = todo.back();
    todo.pop_back();
    // Tested before the seen set, so a root that is the node itself counts as reaching it; this is
    // how add_items refuses to put a menu into itself.
    if (n == node) return true;
    if (!seen.insert(n).second) continue;
    for (const auto& child : n->items) todo.push_back(child.get());
  }
  return false;
}

// The node with the id `id` below `root`, depth first in the order of the items (each node looked
// at once).
std::shared_ptr<MenuNode> find_id(const MenuNode& root, std::string_view id) {
  // The root counts as seen from the start and is not itself an answer. When two nodes share an id
  // the first in walking order wins, and a submenu's own id is tested before those of its items.
  std::set<const MenuNode*> seen{&root};
  std::function<std::shared_ptr<MenuNode>(const MenuNode&)> walk = [&](const MenuNode& n) -> std::shared_ptr<MenuNode> {
    for (const auto& child : n.items) {
      if (!seen.insert(child.get()).second) continue;
      if (child->id == id) return child;
      if (auto hit = walk(*child)) return hit;
    }
    return nullptr;
  };
  return walk(root);
}

// Declared ahead because resolve_items and make_node call each other, one level of nested options
// per round.
Result<std::shared_ptr<MenuNode>> make_node(const Call& c, std::string kind, const Json& options,
                                            const ProgressChannelPtr& handler, std::size_t depth);

// The items a page names: [rid, kind] pairs of its own menus, or options of new items.
Result<std::vector<std::shared_ptr<MenuNode>>> resolve_items(const Call& c, const Json& items,
                                                             const ProgressChannelPtr& handler, std::size_t depth) {
  std::vector<Json> list;
  // A two-element array is ambiguous. [7, "Check"] is one item, while [[7, "Check"], [8, "Icon"]]
  // starts with an array and is therefore taken as a list of two.
  if (items.is_array() && items.size() == 2 && items[0].is_number_unsigned() && items[1].is_string()) {
    list.push_back(items);
  } else if (items.is_array()) {
    list.assign(items.begin(), items.end());
  } else {
    list.push_back(items);
  }
  std::vector<std::shared_ptr<MenuNode>> out;
  for (const auto& item : list) {
    if (item.is_array() && item.size() == 2 && item[0].is_number_unsigned() && item[1].is_string()) {
      const auto rid = item[0].get<std::uint64_t>();
      // JSON numbers reach 64 bits. Without this test the cast below would wrap 4294967297 to 1
      // and address another resource.
      if (rid > UINT32_MAX) return fail_text(plugins::Resources::invalid_text(0));
      auto n = lookup(c, static_cast<std::uint32_t>(rid), item[1].get_ref<const std::string&>());
      if (!n) return fail_text(n.error());
      if ((*n)->kind == "Menu") return fail_text("a Menu cannot be an item of another menu");
      out.push_back(*n);
    } else if (item.is_object()) {
      // Inline items inherit the handler given to this call, whereas items named by [rid, kind]
      // keep the one they were made with. The depth grows here and nowhere else on the way down.
      auto n = make_node(c, kind_of_options(item), item, handler, depth + 1);
      if (!n) return fail_text(n.error());
      out.push_back(*n);
    } else {
      return fail("invalid menu item {}: expected [rid, kind] or item options", to_compact(item));
    }
  }
  return out;
}

// Inline items are made before their parent is registered, so they get their ids and resource ids
// first. The parent itself is registered last, after its own options have passed the checks.
Result<std::shared_ptr<MenuNode>> make_node(const Call& c, std::string kind, const Json& options,
                                            const ProgressChannelPtr& handler, std::size_t depth) {
  if (std::ranges::find(kKinds, kind) == kKinds.end()) return fail("invalid menu kind {}", to_compact(Json(kind)));
  if (!options.is_object() && !options.is_null()) return fail_text("invalid menu options: expected an object");
  if (depth > kMaxMenuDepth) return fail("menus nest at most {} deep", kMaxMenuDepth);
  // The conditional yields a temporary, which the const reference keeps alive to the end of the
  // function; null options become an empty object.
  const Json& o = options.is_object() ? options : Json::object();
  auto node = std::make_shared<MenuNode>();
  node->kind = std::move(kind);
  node->handler = handler;
  try {
    node->text = field<std::string>(o, "text").value_or("");
    node->enabled = field<bool>(o, "enabled").value_or(true);
    node->checked = field<bool>(o, "checked").value_or(false);
    node->accelerator = field<std::string>(o, "accelerator").value_or("");
    if (auto id = field<std::string>(o, "id")) node->id = *id;
  } catch (const Json::exception&) {
    return fail_text("invalid menu options: text, id and accelerator are texts, enabled and checked booleans");
  }
  if (auto it = o.find("icon"); it != o.end()) node->icon = *it;
  if (node->kind == "Predefined") {
    auto item = o.find("item");
    if (item == o.end()) return fail_text("a Predefined item names its item");
    const Predefined* p = item->is_string() ? predefined(item->get_ref<const std::string&>()) : nullptr;
    if (!p) return fail("predefined item {} is not available on this desktop", to_compact(*item));
    node->predefined = std::string(p->name);
    // An empty text counts as not given. {"item": "Copy"} becomes "Copy" with Ctrl+C; adding
    // "text": "Duplicate" changes the label and keeps the accelerator.
    if (node->text.empty()) node->text = std::string(p->text);
    if (node->accelerator.empty()) node->accelerator = std::string(p->accelerator);
  }
  if (holds_items(*node)) {
    if (auto it = o.find("items"); it != o.end() && !it->is_null()) {
      auto items = resolve_items(c, *it, handler, depth);
      if (!items) return fail_text(items.error());
      node->items = std::move(*items);
    }
  }
  {
    // Held for the counter alone. The nested make_node calls above take the same non-recursive
    // lock, so holding it around resolve_items would deadlock.
    std::lock_guard lk(c.menus.mu);
    if (node->id.empty()) node->id = "menu-" + std::to_string(c.menus.next_id++);
  }
  node->rid = c.resources.add(c.window, node);
  return node;
}

// The caller holds the menus' lock. count runs through the whole recursion, so a submenu shown in
// several places counts each time; entry 4096 still passes and the next one fails. Depth is
// checked again because add_items can join trees that were each within the limit when made.
Status append_entries(const MenuNode& n, std::vector<MenuEntry>& out, std::size_t depth, std::size_t& count) {
  if (depth > kMaxMenuDepth) return fail("menus nest at most {} deep", kMaxMenuDepth);
  for (const auto& child : n.items) {
    if (++count > kMaxMenuEntries) return fail("a menu shows at most {} entries", kMaxMenuEntries);
    MenuEntry e;
    e.id = child->id;
    e.text = child->text;
    e.enabled = child->enabled;
    e.checked = child->checked;
    e.accelerator = child->accelerator;
    if (child->kind == "Submenu") {
      e.kind = MenuEntry::Kind::submenu;
      if (auto st = append_entries(*child, e.items, depth + 1, count); !st) return st;
    } else if (child->kind == "Check") {
      e.kind = MenuEntry::Kind::check;
    } else if (child->predefined == "Separator") {
      e.kind = MenuEntry::Kind::separator;
    } else if (const Predefined* p = predefined(child->predefined)) {
      e.edit = std::string(p->edit);
    }
    out.push_back(std::move(e));
  }
  return {};
}

Result<std::shared_ptr<MenuNode>> menu_of(const Call& c, std::uint32_t rid, const std::string& kind) {
  auto n = lookup(c, rid, kind);
  if (!n) return n;
  if (!holds_items(**n)) return fail("a {} holds no items", kind);
  return n;
}

}  // namespace

// The channel is resolved before a node is built, so a bad handler fails the call with nothing
// registered. A null handler means none.
Result<Json> make(Call c, const std::string& kind, const Json& options, const std::optional<Json>& handler) {
  ProgressChannelPtr channel;
  if (handler && !handler->is_null()) {
    auto ch = c.app.channel(*handler, c.window);
    if (!ch) return fail_text(ch.error());
    channel = *ch;
  }
  auto n = make_node(c, kind, options, channel, 0);
  if (!n) return fail_text(n.error());
  return pair_of(**n);
}

Result<Json> create_default(Call c) {
  // Built through make like a page's own options, so the calling window owns the nodes. Children
  // are numbered before parents: with the counter at 1, CloseWindow and Quit become menu-1 and
  // menu-2, and File menu-3.
  const Json menu = {{"items",
                      Json::array({{{"text", "File"}, {"items", Json::array({{{"item", "CloseWindow"}}, {{"item", "Quit"}}})}},
                                   {{"text", "Edit"},
                                    {"items", Json::array({{{"item", "Undo"}},
                                                           {{"item", "Redo"}},
                                                           {{"item", "Separator"}},
                                                           {{"item", "Cut"}},
                                                           {{"item", "Copy"}},
                                                           {{"item", "Paste"}},
                                                           {{"item", "SelectAll"}}})}},
                                   {{"text", "Window"}, {"items", Json::array({{{"item", "Minimize"}}, {{"item", "CloseWindow"}}})}}})}};
  return make(c, "Menu", menu, std::nullopt);
}

Status add_items(Call c, std::uint32_t rid, const std::string& kind, const Json& items, std::optional<std::size_t> position) {
  auto menu = menu_of(c, rid, kind);
  if (!menu) return fail_text(menu.error());
  // Done before the lock below, since making new items takes it. They report to the channel of the
  // menu they join.
  auto list = resolve_items(c, items, (*menu)->handler, 0);
  if (!list) return fail_text(list.error());
  std::lock_guard lk(c.menus.mu);
  // The whole list is checked before the insertion, so a refusal leaves the menu as it was.
  for (const auto& item : *list) {
    if (reaches(item.get(), menu->get())) return fail_text("a menu cannot hold itself");
  }
  auto& v = (*menu)->items;
  // A position past the end means the end. With [A, B, C], position 1 and the list [X, Y], the
  // menu becomes [A, X, Y, B, C]; position 10 appends.
  const std::size_t at = std::min(position.value_or(v.size()), v.size());
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), list->begin(), list->end());
  return {};
}

Status prepend(Call c, std::uint32_t rid, const std::string& kind, const Json& items) {
  return add_items(c, rid, kind, items, 0);
}

Status remove(Call c, std::uint32_t rid, const std::string& kind, const Json& item) {
  auto menu = menu_of(c, rid, kind);
  if (!menu) return fail_text(menu.error());
  if (!item.is_array() || item.size() != 2 || !item[0].is_number_unsigned()) return fail_text("invalid menu item: expected [rid, kind]");
  const auto item_rid = item[0].get<std::uint64_t>();
  std::lock_guard lk(c.menus.mu);
  auto& v = (*menu)->items;
  // Matches by resource id among the direct items and takes out the first match; the kind the page
  // sent is not compared. The item's resource stays open, so the page can add it again.
  auto it = std::ranges::find_if(v, [&](const auto& n) { return n->rid == item_rid; });
  if (it == v.end()) return fail("menu item {} is not in the menu", item_rid);
  v.erase(it);
  return {};
}

Result<Json> remove_at(Call c, std::uint32_t rid, const std::string& kind, std::size_t position) {
  auto menu = menu_of(c, rid, kind);
  if (!menu) return fail_text(menu.error());
  std::lock_guard lk(c.menus.mu);
  auto& v = (*menu)->items;
  if (position >= v.size()) return Json(nullptr);
  // Taken before the erase, which may drop the last reference to the node. A position past the end
  // answered null above, not an error.
  Json out = triple_of(*v[position]);
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(position));
  return out;
}

Result<Json> items(Call c, std::uint32_t rid, const std::string& kind) {
  auto menu = menu_of(c, rid, kind);
  if (!menu) return fail_text(menu.error());
  std::lock_guard lk(c.menus.mu);
  Json out = Json::array();
  for (const auto& n : (*menu)->items) out.push_back(triple_of(*n));
  return out;
}

Result<Json> get(Call c, std::uint32_t rid, const std::string& kind, const std::string& id) {
  auto menu = menu_of(c, rid, kind);
  if (!menu) return fail_text(menu.error());
  std::lock_guard lk(c.menus.mu);
  auto n = find_id(**menu, id);
  return n ? triple_of(*n) : Json(nullptr);
}

// The caller holds the menus' lock while this copies the nodes. The menu itself gets no entry,
// only what it holds.
Result<std::vector<shell::MenuEntry>> entries_of(const MenuNode& menu) {
  std::vector<MenuEntry> out;
  std::size_t count = 0;
  if (auto st = append_entries(menu, out, 0, count); !st) return fail_text(st.error());
  return out;
}

Status popup(Call c, std::uint32_t rid, const std::string& kind, const std::optional<std::string>& window,
             const std::optional<Json>& at) {
  auto menu = menu_of(c, rid, kind);
  if (!menu) return fail_text(menu.error());
  auto w = window_plugin::target(c.app, c.window, window);
  if (!w) return fail_text(w.error());
  std::optional<shell::PhysicalPosition> where;
  if (at && !at->is_null()) {
    auto p = window_plugin::position_of(*at, (*w)->scale_factor().value_or(1.0));
    if (!p) return fail_text(p.error());
    where = *p;
  }
  std::vector<MenuEntry> entries;
  {
    // The entries are copied under the lock and the lock is released before popup_menu, so a
    // choice reported while that call runs can still take it in chosen.
    std::lock_guard lk(c.menus.mu);
    auto e = entries_of(**menu);
    if (!e) return fail_text(e.error());
    entries = std::move(*e);
  }
  // The callback may run after this call has ended, so it holds the application's address and not
  // the local c, a share of the menu that keeps it alive, and the window's label, which is looked
  // up anew.
  shell::App* app = &c.app;
  std::string label = (*w)->label();
  return (*w)->popup_menu(std::move(entries), where, [app, node = *menu, label](const std::string& id) {
    if (auto menus = app->state<Menus>()) chosen(*app, *menus, node, label, id);
  });
}

void chosen(shell::App& app, Menus& menus, const std::shared_ptr<MenuNode>& menu, const std::string& window,
            const std::string& id) {
  std::shared_ptr<MenuNode> item;
  std::string action;
  ProgressChannelPtr handler;
  {
    std::lock_guard lk(menus.mu);
    // The menu may have changed while it was open, so the entry is looked up again; one that was
    // removed or disabled meanwhile does nothing, not even call its handler.
    item = find_id(*menu, id);
    if (!item || !item->enabled) return;
    if (item->kind == "Check") item->checked = !item->checked;
    // Copied so that the lock is free before the window, the application and the handler are
    // called.
    action = item->predefined;
    handler = item->handler;
  }
  if (auto w = app.window(window)) {
    if (action == "Minimize") (void)w->minimize();
    if (action == "Hide") (void)w->hide();
    // When close_requested answers true the window is not closed here. A window that no longer
    // exists skips these three actions, but Quit and the handler still follow.
    if (action == "CloseWindow" && !app.close_requested(window)) (void)w->close();
  }
  if (action == "Quit") app.exit(0);
  if (handler) handler->send(Json(id));
}

Result<Json> set_as_app_menu(Call c, std::uint32_t rid, const std::string& kind) {
  auto menu = lookup(c, rid, kind);
  if (!menu) return fail_text(menu.error());
  if ((*menu)->kind != "Menu") return fail_text("only a Menu is an application menu");
  std::lock_guard lk(c.menus.mu);
  Json before = c.menus.app_menu ? pair_of(*c.menus.app_menu) : Json(nullptr);
  c.menus.app_menu = *menu;
  return before;
}

Result<Json> set_as_window_menu(Call c, std::uint32_t rid, const std::string& kind, const std::optional<std::string>& window) {
  auto menu = lookup(c, rid, kind);
  if (!menu) return fail_text(menu.error());
  if ((*menu)->kind != "Menu") return fail_text("only a Menu is a window menu");
  auto w = window_plugin::target(c.app, c.window, window);
  if (!w) return fail_text(w.error());
  std::lock_guard lk(c.menus.mu);
  auto& list = c.menus.window_menus;
  // The list holds one menu per window label: a second call for the same window replaces the first
  // menu and answers with it.
  auto it = std::ranges::find(list, (*w)->label(), &std::pair<std::string, std::shared_ptr<MenuNode>>::first);
  if (it == list.end()) {
    list.emplace_back((*w)->label(), *menu);
    return Json(nullptr);
  }
  Json before = pair_of(*it->second);
  it->second = *menu;
  return before;
}

Result<Json> property(Call c, std::uint32_t rid, const std::string& kind, std::string_view field) {
  auto n = lookup(c, rid, kind);
  if (!n) return fail_text(n.error());
  std::lock_guard lk(c.menus.mu);
  const MenuNode& node = **n;
  if (field == "text" && node.kind != "Menu") return Json(node.text);
  if (field == "enabled" && node.kind != "Menu") return Json(node.enabled);
  if (field == "checked" && node.kind == "Check") return Json(node.checked);
  return fail("a {} has no {}", node.kind, field);
}

// A field, kind or value type that does not fit falls through to the error and leaves the node
// unchanged. A null accelerator clears it. A popup already open keeps its copied entries, so the
// change shows in the next one.
Status set_property(Call c, std::uint32_t rid, const std::string& kind, std::string_view field, const Json& value) {
  auto n = lookup(c, rid, kind);
  if (!n) return fail_text(n.error());
  std::lock_guard lk(c.menus.mu);
  MenuNode& node = **n;
  const bool item = node.kind != "Menu";
  if (field == "text" && item && value.is_string()) {
    node.text = value.get<std::string>();
  } else if (field == "enabled" && item && value.is_boolean()) {
    node.enabled = value.get<bool>();
  } else if (field == "checked" && node.kind == "Check" && value.is_boolean()) {
    node.checked = value.get<bool>();
  } else if (field == "accelerator" && item && node.kind != "Submenu" && (value.is_string() || value.is_null())) {
    node.accelerator = value.is_string() ? value.get<std::string>() : "";
  } else if (field == "icon" && node.kind == "Icon") {
    node.icon = value;
  } else {
    return fail("a {} takes no {} {}", node.kind, field, to_compact(value));
  }
  return {};
}

}  // namespace orbitane::app::menu_plugin
