/*
 * Shows a modal OK/Cancel dialog and blocks the asking thread until the user has answered. confirm
 * puts the texts and a promise in a Request on its own stack and passes its address to GTK's main
 * context, where the dialog is built. The response handler fulfils the promise, which wakes
 * confirm with the result.
 */
#include "platform/linux/message_box.hpp"

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>

#include "platform/linux/gtk_thread.hpp"

namespace orbitane::platform {
namespace {

struct Request {
  std::string title, message;
  MessageLevel level;
  std::promise<bool> answer;
};

// Anything but OK, such as Cancel or closing the window, answers false. Once the promise is set,
// confirm may return and end the Request's life, so r must not be touched after that line.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* r = static_cast<Request*>(data);
  r->answer.set_value(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean show_on_gtk_thread(gpointer data) {
  auto* r = static_cast<Request*>(data);
  const GtkMessageType type = r->level == MessageLevel::error     ? GTK_MESSAGE_ERROR
                              : r->level == MessageLevel::warning ? GTK_MESSAGE_WARNING
                                                                  : GTK_MESSAGE_INFO;
  // The message goes in as an argument to "%s", so a percent sign in it is shown as text.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK_CANCEL, "%s", r->message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), r->title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), r);
  gtk_widget_show_all(dialog);
  // Return confirms: the focus starts on OK, not on whichever button comes first.
  if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)) gtk_widget_grab_focus(ok);
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

class LinuxMessageBox final : public MessageBox {
 public:
  explicit LinuxMessageBox(LinuxMessageBoxOptions o) : options_(std::move(o)) {}

  bool confirm(std::string_view title, std::string_view message, MessageLevel level) override {
    // Without a display nobody can be asked, which counts as not confirmed.
    if (!gtk::ready(options_.display)) return false;
    Request r{std::string(title), std::string(message), level, {}};
    auto answer = r.answer.get_future();
    g_main_context_invoke(nullptr, show_on_gtk_thread, &r);
    return answer.get();
  }

 private:
  LinuxMessageBoxOptions options_;
};

}  // namespace

std::shared_ptr<MessageBox> make_linux_message_box(LinuxMessageBoxOptions options) {
  return std::make_shared<LinuxMessageBox>(std::move(options));
}

}  // namespace orbitane::platform
