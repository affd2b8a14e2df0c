// The desktop plug-ins' rows: windows and webviews, dialogs, notifications, global shortcuts,
// start at login, the tray and menus. Kept apart from the other plug-ins' rows (plugin_catalogue.cpp
// merges both tables by key).
#include <algorithm>

#include "app/command_rows.hpp"
#include "app/plugin_catalogue.hpp"
#include "app/window_plugin.hpp"
#include "app/desktop_plugins.hpp"

namespace orbitane::app {
namespace {

using namespace rows;
using Ctx = CommandContext;
using Label = std::optional<std::string>;
namespace wp = window_plugin;

constexpr auto label = optional(text("label"));

// Window operations answering nothing.
#define ORBITANE_WINDOW_ACTION(KEY, CALL)                                                             \
  cmd("plugin:window|" KEY, Runs::on_loop, 9).args(app, label).body([](Ctx& c, shell::App& a, Label l) -> Status { \
    auto w = wp::target(a, c.window_label, l);                                                        \
    if (!w) return fail_text(w.error());                                                              \
    return (*w)->CALL;                                                                                \
  })

// Window queries answering a JSON value.
#define ORBITANE_WINDOW_QUERY(KEY, ...)                                                                 \
  cmd("plugin:window|" KEY, Runs::on_loop, 9).args(app, label).body([](Ctx& c, shell::App& a, Label l) -> Result<Json> { \
    auto w = wp::target(a, c.window_label, l);                                                          \
    if (!w) return fail_text(w.error());                                                                \
    shell::Window& win = **w;                                                                           \
    __VA_ARGS__                                                                                         \
  })

constexpr CommandSpec kDesktopRows[] = {
    cmd("plugin:autostart|disable", Runs::task, 9).args(app).body([](Ctx&, shell::App& a) { return autostart_disable(a); }),
    cmd("plugin:autostart|enable", Runs::task, 9).args(app).body([](Ctx&, shell::App& a) { return autostart_enable(a); }),
    cmd("plugin:autostart|is_enabled", Runs::task, 9).args(app).body([](Ctx&, shell::App& a) {
      return autostart_is_enabled(a);
    }),
    cmd("plugin:dialog|message", Runs::task, 9)
        .args(app, text("message"))
        .pool(Pool::long_jobs)
        .body([](Ctx& c, shell::App& a, std::string message) {
          // The other keys of the payload are the options.
          return dialog_message(a, message, std::get<Json>(c.payload));
        }),
    cmd("plugin:dialog|open", Runs::task, 9)
        .args(app, optional(any_json("options")))
        .pool(Pool::long_jobs)
        .body([](Ctx&, shell::App& a, std::optional<Json> o) { return dialog_open(a, o.value_or(Json::object())); }),
    cmd("plugin:dialog|save", Runs::task, 9)
        .args(app, optional(any_json("options")))
        .pool(Pool::long_jobs)
        .body([](Ctx&, shell::App& a, std::optional<Json> o) { return dialog_save(a, o.value_or(Json::object())); }),
    cmd("plugin:global-shortcut|is_registered", Runs::task, 9)
        .args(app, text("shortcut"))
        .body([](Ctx&, shell::App& a, std::string s) { return shortcuts(a).is_registered(s); }),
    cmd("plugin:global-shortcut|register", Runs::task, 9)
        .args(app, texts("shortcuts"), any_json("handler"))
        .body([](Ctx&, shell::App& a, std::vector<std::string> list, Json handler) {
          return register_shortcuts(a, list, handler);
        }),
    cmd("plugin:global-shortcut|unregister", Runs::task, 9)
        .args(app, texts("shortcuts"))
        .body([](Ctx&, shell::App& a, std::vector<std::string> list) -> Status {
          for (const auto& s : list) {
            if (auto st = shortcuts(a).unregister(s); !st) return st;
          }
          return {};
        }),
    cmd("plugin:global-shortcut|unregister_all", Runs::task, 9).args(app).body([](Ctx&, shell::App& a) {
      shortcuts(a).unregister_all();
    }),
    cmd("plugin:notification|is_permission_granted", Runs::on_loop, 9).body([](Ctx&) { return true; }),
    cmd("plugin:notification|notify", Runs::task, 9)
        .args(app, any_json("options"))
        .body([](Ctx&, shell::App& a, Json options) { return notify(a, options); }),
    cmd("plugin:notification|permission_state", Runs::on_loop, 9).body([](Ctx&) { return std::string("granted"); }),
    cmd("plugin:notification|request_permission", Runs::on_loop, 9).body([](Ctx&) { return std::string("granted"); }),
    cmd("plugin:webview|create_webview_window", Runs::on_loop, 9)
        .args(app, any_json("options"))
        .body([](Ctx&, shell::App& a, Json options) { return wp::create_webview_window(a, std::move(options)); }),
    cmd("plugin:webview|get_all_webviews", Runs::on_loop, 9).args(app).body([](Ctx&, shell::App& a) {
      Json out = Json::array();
      for (const auto& l : a.window_labels()) out.push_back({{"label", l}, {"windowLabel", l}});
      return out;
    }),
    cmd("plugin:window|available_monitors", Runs::on_loop, 9).args(app).body([](Ctx&, shell::App& a) -> Result<Json> {
      auto ms = a.backend().monitors();
      if (!ms) return fail_text(ms.error());
      Json out = Json::array();
      for (const auto& m : *ms) out.push_back(wp::monitor_json(m));
      return out;
    }),
    ORBITANE_WINDOW_ACTION("close", close()),
    ORBITANE_WINDOW_QUERY("current_monitor", auto m = win.current_monitor(); if (!m) return fail_text(m.error());
                          return *m ? wp::monitor_json(**m) : Json(nullptr);),
    ORBITANE_WINDOW_ACTION("destroy", close()),
    cmd("plugin:window|get_all_windows", Runs::on_loop, 9).args(app).body([](Ctx&, shell::App& a) {
      return Json(a.window_labels());
    }),
    ORBITANE_WINDOW_ACTION("hide", hide()),
    ORBITANE_WINDOW_QUERY("inner_size", auto s = win.inner_size(); if (!s) return fail_text(s.error());
                          return Json{{"width", s->width}, {"height", s->height}};),
    ORBITANE_WINDOW_QUERY("is_focused", auto v = win.is_focused(); if (!v) return fail_text(v.error()); return Json(*v);),
    ORBITANE_WINDOW_QUERY("is_minimized", auto v = win.is_minimized(); if (!v) return fail_text(v.error());
                          return Json(*v);),
    ORBITANE_WINDOW_QUERY("is_visible", auto v = win.is_visible(); if (!v) return fail_text(v.error()); return Json(*v);),
    ORBITANE_WINDOW_ACTION("minimize", minimize()),
    ORBITANE_WINDOW_QUERY("outer_position", auto p = win.outer_position(); if (!p) return fail_text(p.error());
                          return Json{{"x", p->x}, {"y", p->y}};),
    ORBITANE_WINDOW_QUERY("outer_size", auto s = win.outer_size(); if (!s) return fail_text(s.error());
                          return Json{{"width", s->width}, {"height", s->height}};),
    cmd("plugin:window|primary_monitor", Runs::on_loop, 9).args(app).body([](Ctx&, shell::App& a) -> Result<Json> {
      auto ms = a.backend().monitors();
      if (!ms) return fail_text(ms.error());
      return ms->empty() ? Json(nullptr) : wp::monitor_json(ms->front());
    }),
    ORBITANE_WINDOW_QUERY("scale_factor", auto v = win.scale_factor(); if (!v) return fail_text(v.error());
                          return Json(*v);),
    ORBITANE_WINDOW_ACTION("set_focus", set_focus()),
    cmd("plugin:window|set_position", Runs::on_loop, 9)
        .args(app, label, any_json("value"))
        .body([](Ctx& c, shell::App& a, Label l, Json value) -> Status {
          auto w = wp::target(a, c.window_label, l);
          if (!w) return fail_text(w.error());
          auto p = wp::position_of(value, (*w)->scale_factor().value_or(1.0));
          if (!p) return fail_text(p.error());
          return (*w)->set_position(p->x, p->y);
        }),
    cmd("plugin:window|set_size", Runs::on_loop, 9)
        .args(app, label, any_json("value"))
        .body([](Ctx& c, shell::App& a, Label l, Json value) -> Status {
          auto w = wp::target(a, c.window_label, l);
          if (!w) return fail_text(w.error());
          auto s = wp::logical_size_of(value, (*w)->scale_factor().value_or(1.0));
          if (!s) return fail_text(s.error());
          return (*w)->set_size(s->first, s->second);
        }),
    cmd("plugin:window|set_skip_taskbar", Runs::on_loop, 9)
        .args(app, label, boolean("value"))
        .body([](Ctx& c, shell::App& a, Label l, bool skip) -> Status {
          auto w = wp::target(a, c.window_label, l);
          if (!w) return fail_text(w.error());
          return (*w)->set_skip_taskbar(skip);
        }),
    cmd("plugin:window|set_theme", Runs::on_loop, 9)
        .args(app, label, optional(text("value")))
        .body([](Ctx& c, shell::App& a, Label l, std::optional<std::string> theme) -> Status {
          auto w = wp::target(a, c.window_label, l);
          if (!w) return fail_text(w.error());
          if (theme && *theme != "light" && *theme != "dark")
            return fail("invalid theme {}: \"light\", \"dark\" or null", to_compact(Json(*theme)));
          return (*w)->set_theme(std::move(theme));
        }),
    ORBITANE_WINDOW_ACTION("show", show()),
    ORBITANE_WINDOW_ACTION("start_dragging", start_dragging()),
    ORBITANE_WINDOW_QUERY("theme", auto t = win.theme(); if (!t) return fail_text(t.error());
                          return *t ? Json(**t) : Json(nullptr);),
    ORBITANE_WINDOW_QUERY("title", return Json(win.config().title);),
    ORBITANE_WINDOW_ACTION("unminimize", unminimize()),
};
#undef ORBITANE_WINDOW_ACTION
#undef ORBITANE_WINDOW_QUERY

constexpr bool keys_sorted() {
  for (std::size_t i = 1; i < std::size(kDesktopRows); ++i) {
    if (!(kDesktopRows[i - 1].name < kDesktopRows[i].name)) return false;
  }
  return true;
}
static_assert(keys_sorted(), "rows are kept in byte order of their keys, each key once");

}  // namespace

std::span<const CommandSpec> desktop_plugin_rows() { return kDesktopRows; }

}  // namespace orbitane::app
