/*
 * Shows file choosers and message boxes on GTK's thread while the calling thread waits for the
 * answer. Each request lives on the caller's stack with a promise inside; the show function builds
 * the dialog and connects a response handler, which destroys the dialog and then fulfils the
 * promise. The calls therefore block until the user answers, and must not be made from GTK's
 * thread, whose loop has to run to deliver that answer. A cancelled chooser is an empty optional,
 * apart from an error, which means no display.
 */
#include "platform/linux/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <future>

#include "platform/linux/gtk_thread.hpp"

namespace orbitane::platform {
namespace {

// One request, owned by choose() and reached from GTK's thread through a plain pointer. It has to
// stay alive until the answer is set, which choose() ensures by waiting on the future.
struct Chooser {
  FileDialogOptions options;
  bool saving = false;
  std::promise<std::optional<std::vector<std::string>>> answer;
};

void chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* c = static_cast<Chooser*>(data);
  std::optional<std::vector<std::string>> out;
  // Cancel and closing the window both arrive as other response codes and leave the result empty.
  if (response == GTK_RESPONSE_ACCEPT) {
    out.emplace();
    // The list and the strings in it belong to the caller, so each string is freed once copied and
    // the list nodes afterwards.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      out->emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    // An accepted but empty selection counts as cancelled, so a present result holds at least one
    // path; save() relies on this when it takes the first.
    if (out->empty()) out.reset();
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // This must be the last use of c: once the value is set, the waiting thread may return and end
  // the request's lifetime.
  c->answer.set_value(std::move(out));
}

void show_chooser(Chooser* c) {
  const auto& o = c->options;
  // Saving wins over the directory option when both are set.
  const GtkFileChooserAction action = c->saving      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : o.directory  ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* d = gtk_file_chooser_dialog_new(o.title.empty() ? nullptr : o.title.c_str(), nullptr, action, "_Cancel",
                                             GTK_RESPONSE_CANCEL, c->saving ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT,
                                             nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  // Saving returns one path, so several selections are not allowed there.
  gtk_file_chooser_set_select_multiple(fc, o.multiple && !c->saving);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  gtk_file_chooser_set_local_only(fc, TRUE);
  if (!o.default_path.empty()) {
    if (g_file_test(o.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, o.default_path.c_str());
    } else if (c->saving) {
      gchar* dir = g_path_get_dirname(o.default_path.c_str());
      gchar* base = g_path_get_basename(o.default_path.c_str());
      // A bare name such as "a.txt" has the folder ".", which is passed over so that the chooser
      // keeps its own starting folder; "/tmp/out/a.txt" opens "/tmp/out" if that exists and
      // suggests "a.txt".
      if (g_file_test(dir, G_FILE_TEST_IS_DIR) && std::string_view(dir) != ".") gtk_file_chooser_set_current_folder(fc, dir);
      gtk_file_chooser_set_current_name(fc, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(fc, o.default_path.c_str());
    }
  }
  for (const auto& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // Extensions come without a dot: "png" becomes "*.png", while "*" alone matches all names.
      const std::string pattern = ext == "*" ? "*" : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(fc, filter);
  }
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  g_signal_connect(d, "response", G_CALLBACK(chooser_response), c);
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
}

struct Message {
  std::string title, text;
  DialogKind kind;
  DialogButtons buttons;
  std::promise<bool> answer;
};

void message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* m = static_cast<Message*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Closing the window counts as false, even for a box with just an OK button. As with the
  // chooser, setting the value comes last because m may be gone right after it.
  m->answer.set_value(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

void show_message(Message* m) {
  const GtkMessageType type = m->kind == DialogKind::error     ? GTK_MESSAGE_ERROR
                              : m->kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
  const GtkButtonsType buttons = m->buttons == DialogButtons::yes_no      ? GTK_BUTTONS_YES_NO
                                 : m->buttons == DialogButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
                                                                          : GTK_BUTTONS_OK;
  // The text goes through "%s" so that a percent sign in it is shown and not read as a format.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", m->text.c_str());
  if (!m->title.empty()) gtk_window_set_title(GTK_WINDOW(d), m->title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  g_signal_connect(d, "response", G_CALLBACK(message_response), m);
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
}

class LinuxFileDialogs final : public FileDialogs {
 public:
  explicit LinuxFileDialogs(std::string display) : display_(std::move(display)) {}

  Result<std::optional<std::vector<std::string>>> open(const FileDialogOptions& options) override {
    return choose(options, false);
  }

  Result<std::optional<std::string>> save(const FileDialogOptions& options) override {
    auto r = choose(options, true);
    if (!r) return fail_text(r.error());
    // Cancelling is a successful result that holds no path, so callers must test both layers.
    if (!*r) return std::optional<std::string>();
    return std::optional<std::string>((**r).front());
  }

  Result<bool> message(const std::string& title, const std::string& text, DialogKind kind,
                       DialogButtons buttons) override {
    if (!gtk::ready(display_)) return fail_text("no dialog can be shown: no display");
    Message m{title, text, kind, buttons, {}};
    auto answer = m.answer.get_future();
    gtk::invoke([&m] { show_message(&m); });
    return answer.get();
  }

 private:
  Result<std::optional<std::vector<std::string>>> choose(const FileDialogOptions& options, bool saving) {
    // Checked before waiting, since without a display no dialog could end the wait below.
    if (!gtk::ready(display_)) return fail_text("no dialog can be shown: no display");
    Chooser c{options, saving, {}};
    auto answer = c.answer.get_future();
    gtk::invoke([&c] { show_chooser(&c); });
    return answer.get();
  }

  std::string display_;
};

}  // namespace

std::shared_ptr<FileDialogs> make_linux_file_dialogs(std::string display) {
  return std::make_shared<LinuxFileDialogs>(std::move(display));
}

}  // namespace orbitane::platform
