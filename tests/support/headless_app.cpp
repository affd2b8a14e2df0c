/*
 * Runs an application's event loop on a second thread while the test's thread drives it. Both
 * constructors end in start(), which blocks until the ready event or the end of run(), so a
 * constructed object is either running or already joined. call() gets its window's token from
 * window_token() and posts to the bridge through client().
 */
#include "support/headless_app.hpp"

#include <future>
#include <stdexcept>

namespace orbitane::test {

RunningApp::RunningApp(shell::AppBuilder builder, shell::AppConfig config, shell::RunEventHandler on_event,
                       shell::HeadlessOptions options) {
  // These three override whatever the caller passed; the other options are kept.
  options.announce = false;
  options.handle_signals = false;
  options.keep_emitted = true;
  auto backend = std::make_unique<shell::HeadlessBackend>(options);
  // The builder takes ownership next, so only this plain pointer remains; it is valid as long as
  // app_ lives.
  backend_ = backend.get();
  builder.backend(std::move(backend));
  auto app = builder.build(std::move(config));
  if (!app) throw std::runtime_error(app.error());
  app_ = std::move(*app);
  start(std::move(on_event));
}

RunningApp::RunningApp(std::unique_ptr<shell::App> app, shell::RunEventHandler on_event) : app_(std::move(app)) {
  backend_ = dynamic_cast<shell::HeadlessBackend*>(&app_->backend());
  if (!backend_) throw std::runtime_error("RunningApp needs the headless backend");
  start(std::move(on_event));
}

void RunningApp::start(shell::RunEventHandler on_event) {
  // The ready event comes right after the setup hook; a failed setup ends the loop without it.
  auto started = std::make_shared<std::promise<bool>>();
  auto ready = started->get_future();
  loop_ = std::thread([this, on_event = std::move(on_event), started] {
    // A promise can be set only once, so this records whether the ready event has already done it.
    bool told = false;
    code_ = app_->run([&](shell::App& a, shell::RunEvent e) {
      if (e == shell::RunEvent::ready && !told) {
        told = true;
        started->set_value(true);
      }
      if (on_event) on_event(a, e);
    });
    if (!told) started->set_value(false);
  });
  set_up_ = ready.get();
  // After a failed setup the loop is already over; joining here leaves the destructor nothing to
  // do.
  if (!set_up_) join();
}

RunningApp::~RunningApp() {
  if (!joined_) {
    app_->exit(0);
    join();
  }
}

// Later calls return the stored code. code_ is read only after the thread has ended, so it needs
// no lock.
int RunningApp::join() {
  if (!joined_) {
    loop_.join();
    joined_ = true;
  }
  return code_;
}

void RunningApp::on_loop(std::function<void()> f) {
  std::promise<void> done;
  // Capturing by reference works because this call does not return until f has run.
  app_->run_on_main([&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

std::unique_ptr<httplib::Client> RunningApp::client(bool token) const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", backend_->port());
  if (token) c->set_default_headers({{"Authorization", "Bearer " + backend_->token()}});
  c->set_read_timeout(30, 0);
  return c;
}

std::string RunningApp::window_token(const std::string& label, const std::string& page) {
  if (auto t = backend_->window_token(label)) return *t;
  if (auto w = app_->create_window({.label = label, .url = page, .visible = false}); !w)
    throw std::runtime_error(w.error());
  return backend_->window_token(label).value_or("");
}

httplib::Result RunningApp::call(const std::string& command, const std::string& json_body,
                                 const std::string& window) {
  // The default token is left out because the request carries the window's own token instead.
  auto c = client(false);
  return c->Post(("/ipc/" + command).c_str(), {{"Authorization", "Bearer " + window_token(window)}}, json_body,
                 "application/json");
}

}  // namespace orbitane::test
