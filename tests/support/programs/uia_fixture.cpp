// A GTK 3 window whose widgets the accessibility tests read and drive. Scenes by argument:
//
//   uia_fixture [--title TITLE] SCENE...
//     buttons          OK (id "ok-button") and Cancel (id "cancel-button"); a click prints
//                      "clicked <id>"
//     entry=TEXT       an entry holding TEXT (id "url-entry"); repeat for more entries
//     password=TEXT    a hidden entry holding TEXT (id "secret-entry")
//     check            a checked check box "Remember me" (id "remember-check")
//     list             a list of three rows, the second one selected (id "fruit-list")
//     text             a text view holding "The quick brown fox" with "quick" selected (id "story")
//     labels=N         a pane of N labels "Label 0" .. (id "label-pane")
//     selected=TEXT    a text view holding TEXT, all of it selected (id "selection-view")
//
// Prints "ready" once the window is shown. Standard output is line-buffered.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void set_id(GtkWidget* w, const char* id) {
  gtk_widget_set_name(w, id);
  atk_object_set_accessible_id(gtk_widget_get_accessible(w), id);
}

void on_clicked(GtkButton* b, gpointer) {
  std::printf("clicked %s\n", gtk_widget_get_name(GTK_WIDGET(b)));
  std::fflush(stdout);
}

gboolean announce(gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

void add_buttons(GtkWidget* box) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  for (auto [label, id] : {std::pair{"OK", "ok-button"}, std::pair{"Cancel", "cancel-button"}}) {
    GtkWidget* b = gtk_button_new_with_label(label);
    set_id(b, id);
    g_signal_connect(b, "clicked", G_CALLBACK(on_clicked), nullptr);
    gtk_box_pack_start(GTK_BOX(row), b, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
}

void add_entry(GtkWidget* box, const char* text, bool hidden) {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(e), text);
  if (hidden) gtk_entry_set_visibility(GTK_ENTRY(e), FALSE);
  set_id(e, hidden ? "secret-entry" : "url-entry");
  gtk_box_pack_start(GTK_BOX(box), e, FALSE, FALSE, 0);
}

void add_check(GtkWidget* box) {
  GtkWidget* c = gtk_check_button_new_with_label("Remember me");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c), TRUE);
  set_id(c, "remember-check");
  gtk_box_pack_start(GTK_BOX(box), c, FALSE, FALSE, 0);
}

void add_list(GtkWidget* box) {
  GtkWidget* list = gtk_list_box_new();
  set_id(list, "fruit-list");
  for (const char* fruit : {"Apple", "Banana", "Cherry"}) gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(fruit), -1);
  gtk_list_box_select_row(GTK_LIST_BOX(list), gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), 1));
  gtk_box_pack_start(GTK_BOX(box), list, FALSE, FALSE, 0);
}

void add_text(GtkWidget* box) {
  GtkWidget* view = gtk_text_view_new();
  set_id(view, "story");
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_text_buffer_set_text(buffer, "The quick brown fox", -1);
  GtkTextIter from, to;
  gtk_text_buffer_get_iter_at_offset(buffer, &from, 4);
  gtk_text_buffer_get_iter_at_offset(buffer, &to, 9);
  gtk_text_buffer_select_range(buffer, &from, &to);
  gtk_box_pack_start(GTK_BOX(box), view, FALSE, FALSE, 0);
}

void add_selected(GtkWidget* box, const char* text) {
  GtkWidget* view = gtk_text_view_new();
  set_id(view, "selection-view");
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_text_buffer_set_text(buffer, text, -1);
  GtkTextIter from, to;
  gtk_text_buffer_get_bounds(buffer, &from, &to);
  gtk_text_buffer_select_range(buffer, &from, &to);
  gtk_box_pack_start(GTK_BOX(box), view, FALSE, FALSE, 0);
}

void add_labels(GtkWidget* box, int n) {
  GtkWidget* grid = gtk_grid_new();
  set_id(grid, "label-pane");
  for (int i = 0; i < n; ++i) {
    std::string text = "Label " + std::to_string(i);
    gtk_grid_attach(GTK_GRID(grid), gtk_label_new(text.c_str()), i % 25, i / 25, 1, 1);
  }
  gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "UIA Fixture");
  gtk_window_move(GTK_WINDOW(window), 40, 40);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(window), box);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--title" && i + 1 < argc) {
      gtk_window_set_title(GTK_WINDOW(window), argv[++i]);
    } else if (a == "buttons") {
      add_buttons(box);
    } else if (a.rfind("entry=", 0) == 0) {
      add_entry(box, argv[i] + 6, false);
    } else if (a.rfind("password=", 0) == 0) {
      add_entry(box, argv[i] + 9, true);
    } else if (a == "check") {
      add_check(box);
    } else if (a == "list") {
      add_list(box);
    } else if (a == "text") {
      add_text(box);
    } else if (a.rfind("selected=", 0) == 0) {
      add_selected(box, argv[i] + 9);
    } else if (a.rfind("labels=", 0) == 0) {
      add_labels(box, std::atoi(argv[i] + 7));
    } else {
      std::fprintf(stderr, "unknown scene %s\n", argv[i]);
      return 2;
    }
  }
  gtk_widget_show_all(window);
  g_idle_add(announce, nullptr);
  gtk_main();
  return 0;
}
