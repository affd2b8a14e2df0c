#include "desktop/headless_browser.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"

namespace orbitane::desktop {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string candidate_list(const std::vector<std::string>& candidates) {
  std::string out;
  for (const auto& c : candidates) out += (out.empty() ? "" : ", ") + c;
  return out.empty() ? std::string("nothing") : out;
}

}  // namespace

std::vector<std::string> headless_browser_arguments(const fs::path& profile, bool sandbox) {
  std::vector<std::string> args{"--headless", "--remote-debugging-pipe", "--user-data-dir=" + profile.string()};
  // This machine may have no network at all: nothing is fetched unless a page asks for it. The
  // profile keeps its secrets itself rather than in the user's keyring.
  for (const char* a : {"--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync", "--disable-quic", "--disable-breakpad",
                        "--disable-gpu", "--mute-audio", "--password-store=basic"}) {
    args.emplace_back(a);
  }
  if (!sandbox) args.emplace_back("--no-sandbox");
  args.emplace_back("about:blank");
  return args;
}

Result<std::unique_ptr<HeadlessBrowser>> HeadlessBrowser::launch(platform::Processes& processes,
                                                                 const BrowserSettings& settings,
                                                                 const CancelToken* cancel) {
  auto program = browsers::find_browser(settings.browser, settings.candidates);
  if (!program) {
    if (settings.browser) return fail("{} is not an executable file", settings.browser->string());
    return fail("no Chromium-family browser was found (looked for: {})", candidate_list(settings.candidates));
  }
  auto profile = browsers::make_profile(settings.profile_parent);
  if (!profile) return std::unexpected(profile.error());

  platform::SpawnOptions so;
  so.pipe_stderr = true;
  so.extra_pipes = {platform::ExtraPipe::child_reads, platform::ExtraPipe::child_writes};
  // The browser's own files (certificate store, caches) stay in the profile, out of the user's home.
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) so.env[var] = profile->string();
  auto child = processes.spawn(program->string(),
                               headless_browser_arguments(*profile, browsers::sandbox_enabled(settings.sandbox)), so);
  if (!child) {
    std::error_code ec;
    fs::remove_all(*profile, ec);
    return std::unexpected(child.error());
  }
  log::outf("[Browser] Launched {} (pid {})", program->string(), (*child)->pid());
  std::unique_ptr<HeadlessBrowser> browser(new HeadlessBrowser(std::move(*child), *profile, settings, cancel));
  // The first answer says the browser is up and speaks the protocol.
  auto version = browser->devtools().call("Browser.getVersion", Json::object(), "", settings.idle_timeout);
  if (!version) {
    std::string why = version.error();
    if (why == kDevToolsClosed) {
      why = "the browser ended before it answered";
      browser->close();
      browser->devtools().drain_stderr();
      if (auto line = browser->devtools().last_error_line(); !line.empty()) why += ": " + line;
    }
    return fail_text(std::move(why));  // the browser is ended as it goes out of scope
  }
  // What a page downloads would land in the profile, unasked and unbounded.
  (void)browser->devtools().call("Browser.setDownloadBehavior", Json{{"behavior", "deny"}}, "", settings.idle_timeout);
  return browser;
}

HeadlessBrowser::HeadlessBrowser(std::unique_ptr<platform::ChildProcess> child, fs::path profile,
                                 const BrowserSettings& settings, const CancelToken* cancel)
    : child_(std::move(child)), pid_(child_->pid()), profile_(std::move(profile)), settings_(settings) {
  devtools_ = std::make_unique<DevToolsPipe>(child_->extra_fd(0), child_->extra_fd(1), child_->stderr_fd(),
                                             DevToolsPipeOptions{.max_message = settings.max_message, .cancel = cancel});
  // A page blocked on a dialog answers nothing, and nobody is there to close it.
  devtools_->set_responder([](const Json& event) -> std::optional<Json> {
    auto method = event.find("method");
    auto session = event.find("sessionId");
    if (method == event.end() || *method != "Page.javascriptDialogOpening" || session == event.end()) return std::nullopt;
    return Json{{"method", "Page.handleJavaScriptDialog"}, {"params", {{"accept", false}}}, {"sessionId", *session}};
  });
}

HeadlessBrowser::~HeadlessBrowser() { close(); }

void HeadlessBrowser::close() {
  if (closed_) return;
  closed_ = true;
  if (!devtools_->closed()) {
    const auto start = Clock::now();
    (void)devtools_->call("Browser.close", Json::object(), "", settings_.close_grace);
    const auto left = settings_.close_grace - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (left.count() > 0) devtools_->wait_closed(left);
  }
  // Before the leader is reaped, so the group's id cannot have passed to anybody else.
  if (!child_->terminate_group()) (void)child_->terminate();
  (void)child_->wait();
  std::error_code ec;
  fs::remove_all(profile_, ec);
}

}  // namespace orbitane::desktop
