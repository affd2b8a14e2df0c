/*
 * Walks the given labels in order and works on the first one whose window exists, logging failures
 * instead of returning them.
 */
#include "app/window_restore.hpp"

#include "app/log_format.hpp"
#include "core/log.hpp"

namespace orbitane::app {

std::optional<std::string> restore_main_window(shell::App& app, std::span<const std::string_view> labels) {
  for (std::string_view label : labels) {
    auto w = app.window(label);
    if (!w) continue;
    if (auto st = w->unminimize(); !st) {
      log::warn(fmt::format("[WindowFocus] 窗口 {} unminimize 失败（非致命）: {}", label, st.error()));
    }
    if (auto st = w->show(); !st) log::warn(fmt::format("[WindowFocus] 窗口 {} show 失败（非致命）: {}", label, st.error()));
    if (auto st = w->set_focus(); !st) {
      log::warn(fmt::format("[WindowFocus] 窗口 {} set_focus 失败（非致命）: {}", label, st.error()));
    }
    log::info(fmt::format("[WindowFocus] 已尝试恢复并聚焦窗口: {}", label));
    // The label comes back even if all three steps failed: it tells that a window was found, not
    // that it is in front.
    return std::string(label);
  }
  log::warn(fmt::format("[WindowFocus] 未找到可恢复窗口，候选列表: {}", quoted_list(labels)));
  return std::nullopt;
}

}  // namespace orbitane::app
