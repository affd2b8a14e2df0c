#pragma once
// Menus of the desktop shell: GTK menus built from a backend's menu entries. Loop thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

#include "shell/menu.hpp"

namespace orbitane::shell {

// Opens `entries` as a popup menu at `rect` of `over`; editing entries act on `view` (may be null:
// they then do nothing). The menu goes once it closes, or with `owner` (may be null).
void popup_gtk_menu(const std::vector<MenuEntry>& entries, MenuChosen chosen, WebKitWebView* view, GtkWidget* owner,
                    GdkWindow* over, GdkRectangle rect);

}  // namespace orbitane::shell
