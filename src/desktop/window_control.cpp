/*
 * Finds a desktop window by text and changes its state. window_set_state and
 * window_set_state_later share set_state_attempt, which takes the first matching window and acts
 * on it; no value from it means try again, while a value, good or bad, ends the tries. The first
 * sleeps on the caller's thread between tries, the second sets a runtime timer between jobs on the
 * blocking pool. cmd_focus_window_by_title searches a single listing by rules of its own and does
 * not retry.
 */
#include "desktop/window_control.hpp"

#include <algorithm>
#include <thread>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "desktop/window_search.hpp"

namespace orbitane::desktop {
namespace {

using platform::TopLevelWindow;
using platform::WindowId;

using log::debug_option;
std::string log_text(std::string_view s) { return log::inline_text(s); }

// The texts to look for, already lower-cased by whoever fills them in; a field without a value
// switches its tests off.
struct Search {
  std::optional<std::string> title_lower;
  std::optional<std::string> class_lower;
  std::optional<std::string> process_lower;
};

// Tries the process name, then class and instance name, then the title. A whole class or instance
// name matches even a hidden or untitled window; the other matches need a visible one with a
// title.
bool find_target_window(const TopLevelWindow& w, const Search& s) {
  if (s.process_lower && w.pid != 0 && !w.process_name.empty() && utf8::to_lower(w.process_name) == *s.process_lower &&
      w.visible && !w.title.empty()) {
    return true;
  }
  if (s.class_lower) {
    if (!w.class_name.empty() && utf8::to_lower(w.class_name) == *s.class_lower) return true;
    if (!w.instance_name.empty() && utf8::to_lower(w.instance_name) == *s.class_lower) return true;
  }
  if (w.title.empty()) return false;
  std::string t = utf8::to_lower(w.title);
  if (s.title_lower && t.find(*s.title_lower) != std::string::npos && w.visible) return true;
  // The class text is also looked for inside the title, so class "editor" finds a visible window
  // titled "Notes - Editor".
  return s.class_lower && t.find(*s.class_lower) != std::string::npos && w.visible;
}

// A foreground window that cannot be read counts as "not this one".
bool is_foreground(platform::Platform& p, WindowId id) {
  auto fg = p.windows->foreground();
  return fg && *fg == id;
}

// Results of the single actions are dropped; what counts is which window is in the foreground
// afterwards. The minimise and restore round is run only when the plain activation did not win it.
std::string focus(platform::Platform& p, const DesktopSettings& settings, const TopLevelWindow& w) {
  auto& act = *p.window_actions;
  if (w.minimized) {
    (void)act.restore(w.id);
  } else {
    (void)act.show(w.id);
  }
  (void)act.activate(w.id);
  if (is_foreground(p, w.id)) return "Focused";
  // Another program holds the foreground: coming back from minimised often wins it.
  (void)act.minimize(w.id);
  // Leaves the minimise a moment to take effect before the restore undoes it.
  std::this_thread::sleep_for(settings.force_focus_pause);
  (void)act.restore(w.id);
  (void)act.activate(w.id);
  // Missing the foreground is not an error: the caller gets this text as a normal answer.
  return is_foreground(p, w.id) ? "Force Focused (Min/Restore Hack)" : "Focus Attempted (Background Lock may be active)";
}

// True for an empty string as well, since all_of over nothing holds, so one test refuses both
// empty and blank queries.
bool plain_white_space(std::string_view s) {
  auto cps = utf8::decode(s);
  return std::all_of(cps.begin(), cps.end(), [](char32_t c) { return utf8::is_space(c); });
}

// The process name without any ".exe", lower-cased.
std::string process_stem(std::string_view file_name) {
  std::string stem = utf8::to_lower(file_name);
  // Removes the text wherever it stands, not just at the end: "tool.exe.old" becomes "tool.old".
  // Each pass shortens the string by four, so the loop ends.
  for (std::size_t at; (at = stem.find(".exe")) != std::string::npos;) stem.erase(at, 4);
  return stem;
}

}  // namespace

namespace {

// One attempt: the answer when a window was found (or the action is unknown), nothing when none was.
std::optional<Result<std::string>> set_state_attempt(platform::Platform& p, const DesktopSettings& settings,
                                                     const std::optional<std::string>& title,
                                                     const std::optional<std::string>& class_name,
                                                     const std::string& action, int attempt) {
  Search s;
  if (title) {
    s.title_lower = utf8::to_lower(*title);
    // The process test is added to the title test, not put in its place, so either one can match.
    if (s.title_lower->find("qq") != std::string::npos) s.process_lower = utf8::to_lower(kQqProcess);
  }
  if (class_name) s.class_lower = utf8::to_lower(*class_name);
  std::optional<TopLevelWindow> found;
  // The windows are listed anew on each attempt, so one that opens during the waits can be found.
  // A failed listing is treated like no match and leads to another try.
  if (auto all = p.windows->list()) {
    auto it = std::find_if(all->begin(), all->end(), [&](const TopLevelWindow& w) { return find_target_window(w, s); });
    if (it != all->end()) found = *it;
  }
  if (!found) return std::nullopt;
  std::string a = utf8::to_lower(action);
  std::string status;
  if (a == "maximize") {
    (void)p.window_actions->maximize(found->id);
    status = "Maximized";
  } else if (a == "minimize") {
    (void)p.window_actions->minimize(found->id);
    status = "Minimized";
  } else if (a == "restore") {
    (void)p.window_actions->restore(found->id);
    status = "Restored";
  } else if (a == "focus") {
    status = focus(p, settings, *found);
  } else {
    // The action is examined only once a window is found, so an unknown action with no matching
    // window ends as "not found". Being a value, this failure stops the retries.
    return Result<std::string>(fail("Unsupported action: {}", action));
  }
  return Result<std::string>(fmt::format("{} window (Attempt {})", status, attempt));
}

std::string not_found_text(const std::optional<std::string>& title, const std::optional<std::string>& class_name) {
  return fmt::format("Window not found (Title: {}, Class: {}) after {} attempts", debug_option(title),
                     debug_option(class_name), kSetStateAttempts);
}

// What the attempts need after the caller has returned. The job and timer closures share it by
// pointer, while `runtime` is a plain reference, so the Runtime has to outlive the whole chain.
struct LaterCall {
  Runtime& runtime;
  std::shared_ptr<platform::Platform> platform;
  DesktopSettings settings;
  std::optional<std::string> title, class_name;
  std::string action;
  std::function<void(Result<std::string>)> done;
};

// Each job ends in one of three ways: it passes on an answer, reports failure after the last
// attempt, or sets a timer for the next. Just the first two call `done`, which is why it is called
// once.
void attempt_later(std::shared_ptr<LaterCall> call, int attempt) {
  call->runtime.spawn_blocking([call, attempt] {
    if (auto r = set_state_attempt(*call->platform, call->settings, call->title, call->class_name, call->action,
                                   attempt)) {
      call->done(std::move(*r));
    } else if (attempt == kSetStateAttempts) {
      call->done(fail_text(not_found_text(call->title, call->class_name)));
    } else {
      call->runtime.after(call->settings.attempt_wait, [call, attempt] { attempt_later(call, attempt + 1); });
    }
  });
}

}  // namespace

Result<std::string> window_set_state(platform::Platform& p, const DesktopSettings& settings,
                                     const std::optional<std::string>& title,
                                     const std::optional<std::string>& class_name, const std::string& action) {
  for (int attempt = 1; attempt <= kSetStateAttempts; ++attempt) {
    if (auto r = set_state_attempt(p, settings, title, class_name, action, attempt)) return std::move(*r);
    // No wait follows the last attempt, so five attempts have four waits between them.
    if (attempt < kSetStateAttempts) std::this_thread::sleep_for(settings.attempt_wait);
  }
  return fail_text(not_found_text(title, class_name));
}

void window_set_state_later(Runtime& runtime, std::shared_ptr<platform::Platform> platform, DesktopSettings settings,
                            std::optional<std::string> title, std::optional<std::string> class_name,
                            std::string action, std::function<void(Result<std::string>)> done) {
  attempt_later(std::make_shared<LaterCall>(LaterCall{runtime, std::move(platform), std::move(settings),
                                                      std::move(title), std::move(class_name), std::move(action),
                                                      std::move(done)}),
                1);
}

Result<bool> cmd_focus_window_by_title(platform::Platform& p, const std::string& query) {
  if (plain_white_space(query)) return fail_text("窗口标题不能为空");
  std::string q = utf8::to_lower(query);
  std::vector<TopLevelWindow> all;
  // A failed listing leaves `all` empty, and the search then ends in the ordinary not-found error.
  if (auto listed = p.windows->list()) all = std::move(*listed);
  auto shown_with_area = [](const TopLevelWindow& w) { return w.visible && w.width >= 1 && w.height >= 1; };
  // The whole list is searched by title before any process name is tried, so a title match late in
  // the list beats a process match early in it.
  auto it = std::find_if(all.begin(), all.end(), [&](const TopLevelWindow& w) {
    return shown_with_area(w) && !w.title.empty() && utf8::to_lower(w.title).find(q) != std::string::npos;
  });
  if (it == all.end()) {
    log::outf("[Win32] 标题 '{}' 未匹配，尝试进程名降级...", log_text(query));
    it = std::find_if(all.begin(), all.end(), [&](const TopLevelWindow& w) {
      if (!shown_with_area(w) || w.pid == 0 || w.process_name.empty()) return false;
      std::string stem = process_stem(w.process_name);
      // Containment counts in both directions: for "editor.exe" the stem "editor" is found by the
      // query "edit" and also by "my editor".
      return stem.find(q) != std::string::npos || q.find(stem) != std::string::npos;
    });
    if (it != all.end()) {
      log::outf("[Win32] 进程名降级匹配: 进程 '{}' (PID: {})", log_text(it->process_name), it->pid);
    }
  }
  if (it == all.end()) {
    log::outf("[Win32] 未找到包含 '{}' 的可见窗口（标题和进程名均未匹配）", log_text(query));
    return fail("未找到标题包含 '{}' 的窗口", query);
  }
  // A window found by its process name may have no title, so the log lines get a placeholder.
  std::string shown_title = it->title.empty() ? "(无标题)" : it->title;
  if (it->minimized) {
    (void)p.window_actions->restore(it->id);
    log::outf("[Win32] 窗口 '{}' 处于最小化状态，已恢复", log_text(shown_title));
  }
  (void)p.window_actions->activate(it->id);
  log::outf("[Win32] 成功聚焦窗口: '{}' (搜索关键字: '{}')", log_text(shown_title), log_text(query));
  // True means a window was found and its activation asked for; the result of that request is not
  // looked at.
  return true;
}

}  // namespace orbitane::desktop
