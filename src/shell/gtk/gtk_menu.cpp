/*
 * Turns a list of MenuEntry values into a GTK popup menu and carries the user's choice back.
 * popup_gtk_menu builds the widgets through fill_menu, which calls itself for submenus and asks
 * accelerator_of for the key drawn beside a label. Activating an entry reaches entry_activated,
 * which either runs an editing command on the web view or hands the entry's id to the shared
 * callback. The menu outlives the call that opened it: menu_closed destroys it from an idle
 * callback once it deactivates.
 */
#include "shell/gtk/gtk_menu.hpp"

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orbitane::shell {
namespace {

// "Ctrl+Shift+S" as GTK's key and modifiers (shown beside an entry; nothing for a text it cannot read).
std::pair<guint, GdkModifierType> accelerator_of(const std::string& text) {
  guint key = 0;
  int mods = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    // In "Ctrl++" the second plus, at index 5, is where the part starts and also the last
    // character, so it is taken as the key; splitting there would leave an empty key name.
    if (end == start && end + 1 == text.size()) end = std::string::npos;  // "Ctrl++"
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string lower;
    for (char ch : part) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    if (end == std::string::npos) {
      if (lower.size() == 1) {
        key = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(lower[0])));
      } else {
        // GDK's key names are case-sensitive, so apart from these aliases the part goes on as
        // written, such as F5.
        if (lower == "space") part = "space";
        if (lower == "enter" || lower == "return") part = "Return";
        if (lower == "esc" || lower == "escape") part = "Escape";
        if (lower == "del" || lower == "delete") part = "Delete";
        if (lower == "backspace") part = "BackSpace";
        key = gdk_keyval_from_name(part.c_str());
        if (key == GDK_KEY_VoidSymbol) key = 0;
      }
      break;
    }
    if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl" || lower == "commandorcontrol") mods |= GDK_CONTROL_MASK;
    else if (lower == "shift") mods |= GDK_SHIFT_MASK;
    else if (lower == "alt" || lower == "option") mods |= GDK_MOD1_MASK;
    else if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command") mods |= GDK_SUPER_MASK;
    start = end + 1;
  }
  return {key, static_cast<GdkModifierType>(mods)};
}

// What an entry of an open menu does when activated.
struct EntryAction {
  // Shared by the entries of the menu and its submenus, since they are activated after
  // popup_gtk_menu has returned.
  std::shared_ptr<MenuChosen> chosen;
  std::string id;
  std::string edit;
  WebKitWebView* view;
};

void entry_activated(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<EntryAction*>(data);
  static constexpr std::pair<std::string_view, const char*> kEdits[] = {
      {"copy", WEBKIT_EDITING_COMMAND_COPY},   {"cut", WEBKIT_EDITING_COMMAND_CUT},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO}};
  // An editing entry does not report its id through chosen, even when its name is not in the
  // table.
  if (!a->edit.empty()) {
    for (const auto& [name, command] : kEdits) {
      if (name == a->edit) webkit_web_view_execute_editing_command(a->view, command);
    }
    return;
  }
  if (*a->chosen) (*a->chosen)(a->id);
}

void fill_menu(GtkWidget* menu, const std::vector<MenuEntry>& entries, const std::shared_ptr<MenuChosen>& chosen,
               WebKitWebView* view) {
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case MenuEntry::Kind::separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::check:
        item = gtk_check_menu_item_new_with_label(e.text.c_str());
        // Has to come before the connect below: changing the check state emits "activate", which
        // would otherwise report a choice nobody made.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        break;
      case MenuEntry::Kind::submenu: {
        item = gtk_menu_item_new_with_label(e.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        fill_menu(sub, e.items, chosen, view);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        break;
      }
      case MenuEntry::Kind::item:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(item, e.enabled);
    if (!e.accelerator.empty() && e.kind != MenuEntry::Kind::separator) {
      auto [key, mods] = accelerator_of(e.accelerator);
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
      if (key && label && GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
    if (e.kind == MenuEntry::Kind::item || e.kind == MenuEntry::Kind::check) {
      // The closure owns the action and deletes it when the item goes. Submenu entries get no
      // handler, as opening one is not a choice.
      g_signal_connect_data(item, "activate", G_CALLBACK(entry_activated), new EntryAction{chosen, e.id, e.edit, view},
                            [](gpointer d, GClosure*) { delete static_cast<EntryAction*>(d); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
}

// A menu goes once it has closed; its entry's action runs first (GTK activates after closing).
void menu_closed(GtkMenuShell* menu, gpointer) {
  // The idle call holds a reference of its own, so the pointer stays valid even if the owner
  // destroys the menu first.
  g_idle_add(
      [](gpointer m) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(m));  // its window may have taken it along already
        g_object_unref(m);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(menu));
}

}  // namespace

void popup_gtk_menu(const std::vector<MenuEntry>& entries, MenuChosen chosen, WebKitWebView* view, GtkWidget* owner,
                    GdkWindow* over, GdkRectangle rect) {
  GtkWidget* menu = gtk_menu_new();
  fill_menu(menu, entries, std::make_shared<MenuChosen>(std::move(chosen)), view);
  if (owner) gtk_menu_attach_to_widget(GTK_MENU(menu), owner, nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(menu_closed), nullptr);
  gtk_widget_show_all(menu);
  // Both gravities are north-west, so the menu's top-left corner lands on that of rect, which is
  // in the coordinates of over.
  gtk_menu_popup_at_rect(GTK_MENU(menu), over, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

}  // namespace orbitane::shell
