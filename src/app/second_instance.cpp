/*
 * Names and claims the instance guard, and in the running process turns a later start's arguments
 * into a restored window and front-end events. Two starts meet only when both derive the same
 * guard name from the identifier and data folder. The callback restores the window first, then
 * looks for links, and only without links goes on to the flow and package arguments.
 */
#include "app/second_instance.hpp"

#include <algorithm>

#include "app/launch_args.hpp"
#include "app/plugins/current_links.hpp"
#include "app/log_format.hpp"
#include "app/window_restore.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace orbitane::app {
namespace {

// Must give the same value in every process, which std::hash does not promise. Unsigned
// wrap-around in the multiplication is intended, and `unsigned char` keeps bytes above 0x7f from
// being sign-extended.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::filesystem::path&) {
  // Sign-in links carry tokens in their query: each URL is shown without it.
  std::vector<std::string> shown(args.size());
  std::transform(args.begin(), args.end(), shown.begin(), loggable_argument);
  log::info(fmt::format("[SingleInstance] 收到第二实例启动请求，args={}", quoted_list(shown)));

  auto restored = restore_main_window(app, kRestoreCandidates);
  log::info(fmt::format("[SingleInstance] 二次启动唤醒结果: {}", optional_label(restored)));

  auto urls = collect_deep_link_urls(args);
  if (!urls.empty()) {
    log::info("[DeepLink] 转发登录回调 URL 到前端");
    // Stored before the event goes out, so a listener that reads the state finds these URLs.
    if (auto current = app.state<plugins::CurrentLinks>()) current->set(urls);
    app.emit("deep-link://new-url", Json(urls));
    return;
  }
  if (auto flow = flow_argument(args)) {
    log::info(fmt::format("[SingleInstance] 转发 --run-flow 参数: {}", log::quoted(loggable_argument(*flow))));
    app.emit("auto-run-flow", Json(*flow));
  }
  if (auto path = package_argument(args)) {
    log::info(fmt::format("[SingleInstance] 转发 --run-app 参数: {}", log::quoted(loggable_argument(*path))));
    app.emit("auto-run-applet", Json(*path));
  }
}

shell::SingleInstanceOptions single_instance_options(std::string_view identifier) {
  shell::SingleInstanceOptions o;
  o.dir = paths::runtime_dir();
  // The hash replaces a path whose separators could not stand in a file name; zero padding keeps
  // it at 16 digits.
  o.name = fmt::format("{}-{:016x}", identifier, fnv1a(paths::app_data_dir(identifier).string()));
  return o;
}

Result<shell::SingleInstance::Claim> claim_single_instance(std::string_view identifier,
                                                           const std::vector<std::string>& args) {
  std::error_code ec;
  // With the error code, an unreadable working directory leaves `cwd` empty instead of throwing.
  auto cwd = std::filesystem::current_path(ec);
  auto claim = shell::SingleInstance::claim(single_instance_options(identifier), {args, cwd});
  if (claim && claim->outcome == shell::SingleInstance::Outcome::unguarded) {
    log::warn(fmt::format("[SingleInstance] 单实例保护不可用（非致命）: {}", claim->detail));
  }
  return claim;
}

}  // namespace orbitane::app
