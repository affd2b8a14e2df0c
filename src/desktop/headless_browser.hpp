#pragma once
// A Chromium-family browser started headless for one job: a private profile in a fresh temporary
// folder, the DevTools protocol over its pipe transport, nothing that reaches out to the network
// by itself (background networking, component updates, sync, QUIC off). The renderer sandbox
// stays on unless this process runs as root. Dialogs a page opens (alert, confirm, prompt) are
// dismissed at once and downloads are refused: nobody is there to answer them.
//
// Ending it is the point of the class: close() (and the destructor, on every path) asks the
// browser to close, waits a moment, then ends its whole process group, reaps it and removes the
// profile, so nothing of it outlives the job.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/browser_locator.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"
#include "desktop/devtools_pipe.hpp"
#include "platform/process.hpp"

namespace orbitane::desktop {

// The browser and its time limits. The defaults are the program's; tests shorten them. Registered
// as a shared state when a test or a launch option changes them.
struct BrowserSettings {
  // A browser to use; when set, the candidates are not looked at.
  std::optional<std::filesystem::path> browser;
  std::vector<std::string> candidates = browsers::default_browser_candidates();
  // Forces the renderer sandbox on or off; unset: on unless running as root.
  std::optional<bool> sandbox;
  // Where the temporary profile folders go; empty: the system's temporary folder.
  std::filesystem::path profile_parent;
  // The longest wait for any answer of the browser (its first answer included).
  std::chrono::milliseconds idle_timeout{30'000};
  // Navigating a tab and waiting for the page to finish loading, each.
  std::chrono::milliseconds navigation_timeout{20'000};
  // A page script still running after this is stopped.
  std::chrono::milliseconds script_timeout{20'000};
  // After the browser was asked to close, before its processes are ended.
  std::chrono::milliseconds close_grace{2'000};
  // The largest DevTools message taken from the browser (a script's result, a screenshot); an
  // answer is no larger than the bridge takes in a call.
  std::size_t max_message = std::size_t{64} << 20;
};

// The browser's arguments (after the program itself).
std::vector<std::string> headless_browser_arguments(const std::filesystem::path& profile, bool sandbox);

class HeadlessBrowser {
 public:
  // Finds the browser, makes its profile folder, starts it and waits for its first answer.
  // Errors (the cause alone): "no Chromium-family browser was found (looked for: ...)", the
  // configured path that is not an executable file, the profile folder's or the start's system
  // text, "the browser ended before it answered" (with its last error line), no answer within the
  // idle time-out, kQuitting. Nothing is left running after an error.
  static Result<std::unique_ptr<HeadlessBrowser>> launch(platform::Processes& processes,
                                                         const BrowserSettings& settings,
                                                         const CancelToken* cancel = nullptr);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& profile() const { return profile_; }
  DevToolsPipe& devtools() { return *devtools_; }
  const BrowserSettings& settings() const { return settings_; }

  // Asks the browser to close (Browser.close), waits up to the close grace for it to let go of
  // the connection, ends its process group, reaps it and removes the profile. Runs once; later
  // calls do nothing.
  void close();

 private:
  HeadlessBrowser(std::unique_ptr<platform::ChildProcess> child, std::filesystem::path profile,
                  const BrowserSettings& settings, const CancelToken* cancel);

  std::unique_ptr<platform::ChildProcess> child_;
  pid_t pid_;
  std::filesystem::path profile_;
  BrowserSettings settings_;
  std::unique_ptr<DevToolsPipe> devtools_;
  bool closed_ = false;
};

}  // namespace orbitane::desktop
