/*
 * Lets pages create and change tray icons, each kept as a node in its window's resources and
 * indexed by id in `Trays`. The resources decide whether an icon still exists; an id entry is only
 * a pointer to a window and resource id, dropped when a lookup finds its node gone. Calls by id go
 * through `held` under the trays' lock, calls by resource id through `lookup`. Tray events travel
 * back as JSON over the page's channel.
 */
#include "app/tray_plugin.hpp"

namespace orbitane::app::tray_plugin {
namespace {

// The name tables are indexed by the enumerators' values, so their order must follow the enums.
// Only clicks and double clicks carry a button and its state.
Json event_json(const std::string& id, const shell::TrayEvent& e) {
  static constexpr const char* kTypes[] = {"Click", "DoubleClick", "Enter", "Move", "Leave"};
  static constexpr const char* kButtons[] = {"Left", "Right", "Middle"};
  Json out{{"type", kTypes[static_cast<int>(e.kind)]}, {"id", id}, {"position", {{"x", e.x}, {"y", e.y}}}};
  if (e.kind == shell::TrayEventKind::click || e.kind == shell::TrayEventKind::double_click) {
    out["button"] = kButtons[static_cast<int>(e.button)];
    out["buttonState"] = e.state == shell::ButtonState::up ? "Up" : "Down";
  }
  return out;
}

// The entry of `id` whose icon is still there (a stale one is forgotten); under the trays' lock.
const Trays::Held* held(const Call& c, const std::string& id) {
  auto it = c.trays.by_id.find(id);
  if (it == c.trays.by_id.end()) return nullptr;
  if (!c.resources.get<TrayNode>(it->second.window, it->second.rid)) {
    c.trays.by_id.erase(it);
    return nullptr;
  }
  // Points into the map: use it only under the lock and before the entry is erased.
  return &it->second;
}

Result<std::shared_ptr<TrayNode>> lookup(const Call& c, std::uint32_t rid) {
  auto n = c.resources.get<TrayNode>(c.window, rid);
  if (!n) return fail_text(n.error());
  return *n;
}

// Hands the icon the page's menu: its entries as they are when it opens, its choices the menu's way.
Status set_menu(const Call& c, shell::TrayIcon& icon, const Json& value) {
  // Null takes the menu away by clearing both callbacks.
  if (value.is_null()) return icon.set_menu(nullptr, nullptr);
  if (!value.is_array() || value.size() != 2 || !value[0].is_number_unsigned() || !value[1].is_string())
    return fail_text("invalid tray menu: expected [rid, kind] of a Menu");
  auto menu = c.resources.get<menu_plugin::MenuNode>(c.window, value[0].get<std::uint32_t>());
  if (!menu) return fail_text(menu.error());
  // Both the resource's own kind and the kind the page names must be "Menu", so a pair such as [7,
  // "Submenu"] is refused even when resource 7 is a menu.
  if ((*menu)->kind != "Menu" || value[1] != "Menu") return fail_text("invalid tray menu: expected [rid, kind] of a Menu");
  auto menus = c.app.state<menu_plugin::Menus>();
  if (!menus) return fail_text("menus are not available");
  // The icon keeps these callbacks, so they hold the menu weakly: once it is gone, opening yields
  // no entries and a choice does nothing. `app` is a plain pointer and must outlive the icon.
  std::weak_ptr<menu_plugin::MenuNode> weak = *menu;
  std::weak_ptr<menu_plugin::Menus> weak_menus = menus;
  shell::App* app = &c.app;
  std::string window = c.window;
  return icon.set_menu(
      [weak, weak_menus]() -> std::vector<shell::MenuEntry> {
        auto node = weak.lock();
        auto ms = weak_menus.lock();
        if (!node || !ms) return {};
        // The entries are read under the menus' lock, and a failure to build them gives an empty
        // menu.
        std::lock_guard lk(ms->mu);
        return menu_plugin::entries_of(*node).value_or(std::vector<shell::MenuEntry>{});
      },
      [app, weak, weak_menus, window](const std::string& id) {
        auto node = weak.lock();
        auto ms = weak_menus.lock();
        if (node && ms) menu_plugin::chosen(*app, *ms, node, window, id);
      });
}

}  // namespace

void TrayNode::close() {
  if (icon) (void)icon->remove();
}

Result<Json> make(Call c, const Json& options, const std::optional<Json>& handler) {
  // Anything but an object is read as an empty one, so null means no options, while other types
  // are refused on the next line. The reference extends the life of the temporary.
  const Json& o = options.is_object() ? options : Json::object();
  if (!options.is_object() && !options.is_null()) return fail_text("invalid tray options: expected an object");
  std::string id;
  if (auto it = o.find("id"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return fail_text("invalid tray options: `id` is a text");
    id = it->get<std::string>();
  }
  ProgressChannelPtr channel;
  // The channel is resolved before the icon is created, so a bad handler leaves nothing to undo.
  if (handler && !handler->is_null()) {
    auto ch = c.app.channel(*handler, c.window);
    if (!ch) return fail_text(ch.error());
    channel = *ch;
  }
  {
    std::lock_guard lk(c.trays.mu);
    // A missing, null or empty id gets a generated one, "tray-1" for the first. The lock covers
    // only this choice and the duplicate check, and is released before the backend is called.
    if (id.empty()) id = "tray-" + std::to_string(c.trays.next_id++);
    if (held(c, id)) return fail("a tray icon with the id `{}` already exists", id);
  }
  shell::TrayConfig config;
  if (auto it = o.find("icon"); it != o.end() && it->is_string()) config.icon = it->get<std::string>();
  if (auto it = o.find("tooltip"); it != o.end() && it->is_string()) config.tooltip = it->get<std::string>();
  // Captures by value, since the handler outlives this call. Without a channel, events are
  // dropped.
  config.on_event = [channel, id](shell::TrayIcon&, const shell::TrayEvent& e) {
    if (channel) channel->send(event_json(id, e));
  };
  auto icon = c.app.backend().create_tray(std::move(config));
  if (!icon) return fail_text(icon.error());
  auto node = std::make_shared<TrayNode>();
  node->id = id;
  node->icon = *icon;
  // These options are applied to the finished icon through its setters. A title or click flag of
  // the wrong type is skipped because `st` stays a success, whereas a malformed menu fails. When
  // both click flags are given, "menuOnLeftClick" comes last and wins.
  for (const char* key : {"title", "menu", "showMenuOnLeftClick", "menuOnLeftClick"}) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) continue;
    Status st;
    if (std::string_view(key) == "title" && it->is_string()) st = node->icon->set_title(it->get<std::string>());
    if (std::string_view(key) == "menu") st = set_menu(c, *node->icon, *it);
    if (std::string_view(key).ends_with("OnLeftClick") && it->is_boolean()) st = node->icon->set_menu_on_left_click(it->get<bool>());
    // The node is not among the resources yet, so the icon has to be removed here.
    if (!st) {
      (void)node->icon->remove();
      return fail_text(st.error());
    }
  }
  // The resource comes first because the id entry needs its number.
  const std::uint32_t rid = c.resources.add(c.window, node);
  std::lock_guard lk(c.trays.mu);
  c.trays.by_id[id] = {c.window, rid};
  return Json::array({rid, id});
}

Json get_by_id(Call c, const std::string& id) {
  std::lock_guard lk(c.trays.mu);
  const Trays::Held* h = held(c, id);
  // An icon made by another window is reported as absent.
  if (!h || h->window != c.window) return nullptr;
  return h->rid;
}

Result<bool> remove_by_id(Call c, const std::string& id) {
  std::uint32_t rid = 0;
  {
    std::lock_guard lk(c.trays.mu);
    const Trays::Held* h = held(c, id);
    if (!h || h->window != c.window) return false;
    // Copied out because erasing the entry invalidates `h`. The resource is then closed after the
    // lock is released.
    rid = h->rid;
    c.trays.by_id.erase(id);
  }
  if (auto st = c.resources.close(c.window, rid); !st) return fail_text(st.error());
  return true;
}

Status exists(Call c, std::uint32_t rid) {
  auto n = lookup(c, rid);
  if (!n) return fail_text(n.error());
  return {};
}

Status set(Call c, std::uint32_t rid, std::string_view field, const Json& value) {
  // `n` shares ownership of the node, which keeps the `icon` reference valid until the call
  // returns.
  auto n = lookup(c, rid);
  if (!n) return fail_text(n.error());
  shell::TrayIcon& icon = *(*n)->icon;
  // Each field is matched together with its value's type, so a mismatch falls through to the final
  // error: "visible" with "yes" ends there. For the three text fields null is passed on as an
  // empty string. A menu value is checked by `set_menu` instead.
  if (field == "icon" && (value.is_string() || value.is_null()))
    return icon.set_icon(value.is_string() ? value.get<std::string>() : std::string());
  if (field == "tooltip" && (value.is_string() || value.is_null()))
    return icon.set_tooltip(value.is_string() ? value.get<std::string>() : std::string());
  if (field == "title" && (value.is_string() || value.is_null()))
    return icon.set_title(value.is_string() ? value.get<std::string>() : std::string());
  if (field == "visible" && value.is_boolean()) return icon.set_visible(value.get<bool>());
  if (field == "menu_on_left_click" && value.is_boolean()) return icon.set_menu_on_left_click(value.get<bool>());
  if (field == "menu") return set_menu(c, icon, value);
  return fail("invalid tray {} {}", field, to_compact(value));
}

}  // namespace orbitane::app::tray_plugin
