#pragma once
// GTK's open popup menu, for tests of the desktop shell. Loop thread only.
#include <gtk/gtk.h>

namespace orbitane::test {

// The mapped popup menu among GTK's windows, or null.
inline GtkMenu* open_gtk_menu() {
  GList* all = gtk_window_list_toplevels();
  GtkMenu* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_MENU(child);
  }
  g_list_free(all);
  return found;
}

// Chooses the menu's first entry from the keyboard's side: selected, then activated.
inline void choose_first_entry(GtkMenu* m) {
  gtk_menu_shell_select_first(GTK_MENU_SHELL(m), FALSE);
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(m), gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(m)), TRUE);
}

}  // namespace orbitane::test
