#pragma once
// An application on the browser-mode backend, its event loop on a thread of its own, and a client
// of its page bridge that carries the token.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"

namespace orbitane::test {

class RunningApp {
 public:
  // Builds the app from `builder` (its backend replaced by a quiet headless one) and runs it; returns
  // once setup has run.
  RunningApp(shell::AppBuilder builder, shell::AppConfig config, shell::RunEventHandler on_event = {},
             shell::HeadlessOptions options = {});
  // Runs an app already built on the headless backend.
  explicit RunningApp(std::unique_ptr<shell::App> app, shell::RunEventHandler on_event = {});
  ~RunningApp();  // exits the app and joins the loop

  shell::App& app() { return *app_; }
  shell::HeadlessBackend& backend() { return *backend_; }
  // A client of the bridge; with `token` false it sends no Authorization header.
  std::unique_ptr<httplib::Client> client(bool token = true) const;
  // POST /ipc/<command> with a JSON body, as the page of `window` (with its token; a window of that
  // label is made first, showing an application page, when none exists).
  httplib::Result call(const std::string& command, const std::string& json_body = "{}",
                       const std::string& window = "main");
  // The token of the window `label`, made first (showing `page`) when no window has the label.
  std::string window_token(const std::string& label, const std::string& page = "index.html");
  // Waits for the loop to end and returns run()'s exit code.
  int join();
  // False when setup failed (the loop has then ended).
  bool set_up() const { return set_up_; }
  // Runs f on the loop thread and waits for it.
  void on_loop(std::function<void()> f);

 private:
  void start(shell::RunEventHandler on_event);

  std::unique_ptr<shell::App> app_;
  shell::HeadlessBackend* backend_ = nullptr;
  std::thread loop_;
  int code_ = -1;
  bool joined_ = false;
  bool set_up_ = false;
};

}  // namespace orbitane::test
