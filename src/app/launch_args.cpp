/*
 * Reads the launch arguments and turns a requested flow or package into an event for the pages.
 * parse_launch_args extracts each value, logs it, hides the main window and hands the value to an
 * emit function, which sends it from a runtime timer after the given delay. Flow and package are
 * handled independently, so one command line can trigger both.
 */
#include "app/launch_args.hpp"

#include <algorithm>

#include "app/log_format.hpp"
#include "core/log.hpp"

namespace orbitane::app {
namespace {

constexpr std::string_view kFlowPrefix = "--run-flow=";
constexpr std::string_view kAppPrefix = "--run-app=";
constexpr std::string_view kDeepLinkPrefix = "orbitane://";

// The first matching argument wins and repeated prefixes are all removed:
// "--run-flow=--run-flow=7" gives "7". A bare "--run-flow=" gives an empty text, not none.
std::optional<std::string> prefixed(const std::vector<std::string>& args, std::string_view prefix) {
  auto it = std::find_if(args.begin(), args.end(), [&](const std::string& a) { return a.starts_with(prefix); });
  if (it == args.end()) return std::nullopt;
  std::string_view v = *it;
  while (v.starts_with(prefix)) v.remove_prefix(prefix.size());
  return std::string(v);
}

bool ends_with_kite(std::string_view a) {
  constexpr std::string_view ext = ".kite";
  if (a.size() < ext.size()) return false;
  std::string_view tail = a.substr(a.size() - ext.size());
  // Only the argument's letters are lowered, and only A to Z, so "A.KITE" matches; `ext` itself
  // has to stay lower case.
  return std::equal(tail.begin(), tail.end(), ext.begin(), [](char c, char e) {
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == e;
  });
}

void hide_main(shell::App& app, bool announce) {
  auto main = app.window("main");
  if (!main) return;
  (void)main->hide();
  if (announce) log::info("[Startup] 主窗口已隐藏到托盘（--run-flow 模式）");
}

}  // namespace

std::optional<std::string> flow_argument(const std::vector<std::string>& args) { return prefixed(args, kFlowPrefix); }

std::optional<std::string> package_argument(const std::vector<std::string>& args) {
  // The explicit option beats a bare package path wherever the two stand in the list. Only its
  // value loses surrounding double quotes; a bare path is returned as it is.
  if (auto v = prefixed(args, kAppPrefix)) {
    std::string_view s = *v;
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
  }
  auto it = std::find_if(args.begin(), args.end(), [](const std::string& a) { return ends_with_kite(a); });
  if (it == args.end()) return std::nullopt;
  return *it;
}

std::vector<std::string> collect_deep_link_urls(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  std::copy_if(args.begin(), args.end(), std::back_inserter(out),
               [](const std::string& a) { return a.starts_with(kDeepLinkPrefix); });
  return out;
}

void parse_launch_args(shell::App& app, const LaunchArgs& launch) {
  if (auto flow = flow_argument(launch.args)) {
    // Values from the command line go to the log quoted: a newline in one cannot forge a line.
    log::info(fmt::format("[Startup] 检测到 --run-flow 参数，工作流 ID: {}", log::quoted(loggable_argument(*flow))));
    hide_main(app, true);
    // The value is moved away here, so it has to be logged before this call.
    emit_auto_run_flow(app, std::move(*flow), launch.delays.flow);
  }
  if (auto path = package_argument(launch.args)) {
    log::info(fmt::format("[Startup] 检测到 --run-app 参数，启动独立应用窗口: {}", log::quoted(loggable_argument(*path))));
    hide_main(app, false);
    emit_auto_run_applet(app, std::move(*path), launch.delays.applet);
  }
}

// The shell queues events for the pages and cannot refuse one, so there is no failed send to
// report here.
void emit_auto_run_flow(shell::App& app, std::string flow_id, std::chrono::milliseconds delay) {
  // The timer fires after this function has returned: the id is moved into the callback, while
  // `app` is held by reference and must still exist then.
  app.runtime().after(delay, [&app, flow_id = std::move(flow_id)] {
    app.emit("auto-run-flow", Json(flow_id));
    log::info(fmt::format("[Startup] 已发送 auto-run-flow 事件，流程 ID: {}", log::quoted(loggable_argument(flow_id))));
  });
}

void emit_auto_run_applet(shell::App& app, std::string path, std::chrono::milliseconds delay) {
  app.runtime().after(delay, [&app, path = std::move(path)] { app.emit("auto-run-applet", Json(path)); });
}

}  // namespace orbitane::app
