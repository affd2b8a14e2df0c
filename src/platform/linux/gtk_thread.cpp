#include "platform/linux/gtk_thread.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace orbitane::platform::gtk {
namespace {

// The GTK thread, started once per process; GTK keeps one display for the process's life.
class GtkThread {
 public:
  static GtkThread& get() {
    static GtkThread* t = new GtkThread();  // never destroyed: its thread runs until exit
    return *t;
  }

  // Whether GTK could be started on `display` (by us, now or earlier, or by the application).
  bool ready(const std::string& display) {
    std::unique_lock lk(mu_);
    if (state_ == State::failed) state_ = State::idle;  // the display may be there by now
    if (state_ == State::idle) {
      if (gtk_main_level() > 0) {
        state_ = State::running;  // the application's own loop
      } else {
        state_ = State::starting;
        own_ = true;
        std::thread([this, display] { run(display); }).detach();
        cv_.wait(lk, [&] { return state_ != State::starting; });
      }
    }
    return state_ == State::running;
  }

 private:
  enum class State { idle, starting, running, failed };

  void run(std::string display) {
    gtk_disable_setlocale();
    bool ok = gtk_parse_args(nullptr, nullptr);
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    GdkDisplay* d = ok && name && *name ? gdk_display_open(name) : nullptr;
    if (d) gdk_display_manager_set_default_display(gdk_display_manager_get(), d);
    {
      std::lock_guard lk(mu_);
      state_ = d ? State::running : State::failed;
    }
    cv_.notify_all();
    if (d) gtk_main();
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 public:
  void quit() {
    std::unique_lock lk(mu_);
    if (state_ != State::running || ended_ || !own_) return;
    g_idle_add([](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
    cv_.wait(lk, [&] { return ended_; });
  }

 private:
  bool ended_ = false;
  bool own_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::idle;
};

}  // namespace

bool ready(const std::string& display) { return GtkThread::get().ready(display); }

void quit() { GtkThread::get().quit(); }

void invoke(std::function<void()> f) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace orbitane::platform::gtk
