#include "support/desktop_app.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/linux/gtk_thread.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/eventually.hpp"
#include "support/timing.hpp"

namespace orbitane::test {
namespace {

// One thread for everything GTK does in this process, running jobs in turn.
class GtkThread {
 public:
  static GtkThread& get() {
    static GtkThread* t = new GtkThread();  // lives until the process ends
    return *t;
  }
  void run(std::function<void()> job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

 private:
  GtkThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// How long the application may take to set up, or to end once told to.
constexpr std::chrono::seconds kLoopLimit{60 * kSlowdown};

// The GTK thread still uses the application of a loop that neither got going nor ended: nothing
// can be torn down under it, so the test program stops here, saying why.
template <class Future>
void wait_or_abort(const Future& f, const char* what) {
  if (f.wait_for(kLoopLimit) == std::future_status::ready) return;
  std::fprintf(stderr, "the desktop application %s within %lld s: stopping the test program\n", what,
               static_cast<long long>(kLoopLimit.count()));
  std::abort();
}

}  // namespace

struct DesktopRun {
  std::promise<int> ended;
  std::shared_future<int> code;
};

bool wait_window_shown(const std::string& display, const std::string& title, std::chrono::milliseconds timeout) {
  auto windows = platform::make_linux_top_level_windows(platform::x11_display({display}));
  return eventually(
      [&] {
        auto all = windows->list();
        return all && std::ranges::any_of(*all, [&](const auto& w) { return w.title == title && w.visible; });
      },
      timeout * kSlowdown);
}

DesktopSession* desktop_shell_session(std::string* error) {
  static std::string failure;
  // Ended when the process exits (its programs by their pids); GTK keeps its display until then,
  // and the platform's own GTK loop ends first, so that it does not see its display go.
  struct Owner {
    std::unique_ptr<DesktopSession> session;
    ~Owner() {
      platform::gtk::quit();
      // GIO ends the process when the session bus it shares goes away: here it goes first.
      if (session && !session->bus_address().empty()) {
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
          g_dbus_connection_set_exit_on_close(bus, FALSE);
          g_object_unref(bus);
        }
      }
      session.reset();
    }
  };
  static Owner owner;
  static DesktopSession* session = [] () -> DesktopSession* {
    auto s = DesktopSession::start();
    if (!s) {
      failure = s.error();
      return nullptr;
    }
    (*s)->export_environment();
    // Software drawing: Xvfb has no GPU.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // Nor does GTK need GL; its probe of the GL driver (whose configuration reader deadlocks under
    // the sanitizer's regexec) is left out.
    ::setenv("GDK_GL", "disable", 1);
    owner.session = std::move(*s);
    return owner.session.get();
  }();
  if (!session && error) *error = failure;
  return session;
}

RunningDesktopApp::RunningDesktopApp(Make make) : run_(std::make_shared<DesktopRun>()) {
  run_->code = run_->ended.get_future().share();
  std::string why;
  if (!desktop_shell_session(&why)) {
    error_ = "the desktop did not start: " + why;
    run_->ended.set_value(-1);  // no loop runs: join() answers at once
    return;
  }
  static int serial = 0;
  shell::GtkOptions options;
  options.handle_signals = false;
  options.keep_emitted = true;
  options.display = desktop_shell_session()->display();
  options.monitors = platform::make_linux_monitors(platform::x11_display({options.display}));
  options.website_data_dir = desktop_shell_session()->dir() / ("webview-" + std::to_string(++serial));
  auto started = std::make_shared<std::promise<bool>>();
  auto ready = started->get_future();
  GtkThread::get().run([this, make = std::move(make), options, started, run = run_] {
    auto app = make(options);
    if (!app) {
      error_ = app.error();
      started->set_value(false);
      run->ended.set_value(-1);
      return;
    }
    app_ = std::move(*app);
    backend_ = dynamic_cast<shell::GtkBackend*>(&app_->backend());
    bool told = false;
    int code = app_->run([&](shell::App&, shell::RunEvent e) {
      if (e == shell::RunEvent::ready && !told) {
        told = true;
        started->set_value(true);
      }
    });
    if (!told) {
      error_ = "setup failed";
      started->set_value(false);
    }
    run->ended.set_value(code);
  });
  wait_or_abort(ready, "did not finish setting up");
  set_up_ = ready.get();
}

RunningDesktopApp::~RunningDesktopApp() {
  if (app_ && run_->code.wait_for(std::chrono::seconds(0)) != std::future_status::ready) app_->exit(0);
  join();
  // Destroyed on the GTK thread, where its windows live.
  if (app_) {
    std::promise<void> gone;
    GtkThread::get().run([&] {
      app_.reset();
      gone.set_value();
    });
    gone.get_future().wait();
  }
}

int RunningDesktopApp::join() {
  wait_or_abort(run_->code, "did not end");
  return run_->code.get();
}

Result<Json> RunningDesktopApp::js(const std::string& label, const std::string& script,
                                   std::chrono::milliseconds timeout) {
  if (!backend_) return fail_text("no application");
  return backend_->run_javascript(label, script, timeout * kSlowdown);
}

Status RunningDesktopApp::wait_page(const std::string& label, std::chrono::milliseconds timeout) {
  if (wait_js(label, "return document.readyState === 'complete' && location.href !== 'about:blank';", timeout)) return {};
  return fail("the page of {} did not load", label);
}

bool RunningDesktopApp::wait_js(const std::string& label, const std::string& script,
                                std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout * kSlowdown;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = js(label, script, std::chrono::seconds(5));
    if (r && *r == Json(true)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace orbitane::test
