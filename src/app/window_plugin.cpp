/*
 * Turns the labels and JSON that pages send into shell calls, and shell data back into JSON. Small
 * readers in the unnamed namespace check numbers, units and labels; the converters built on them
 * return a Result, so bad input comes back as an error text. Opening a window takes the longest
 * path: the options become a WindowConfig, a mini-app's file scope is recorded, the window is
 * created, and only then are position and theme applied. Nothing is kept here between calls;
 * lasting state sits in the App and its managed AppletWindows.
 */
#include "app/window_plugin.hpp"

#include <cmath>
#include <filesystem>

#include "shell/headless/http_server.hpp"

namespace orbitane::app::window_plugin {
namespace {

// A number of the value, or an error naming the field.
Result<double> number(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return fail("invalid value: `{}` must be a number", key);
  double v = it->get<double>();
  // NaN would slip through the later range checks, since each comparison with it is false.
  if (!std::isfinite(v)) return fail("invalid value: `{}` must be a finite number", key);
  return v;
}

// {"Physical": {...}} or {"Logical": {...}}: the inner object and whether it is logical.
Result<std::pair<const Json*, bool>> unit_of(const Json& value) {
  if (!value.is_object()) return fail_text("invalid value: expected {\"Physical\": ...} or {\"Logical\": ...}");
  // The result points into `value`, which must outlive it. Physical is tried first and wins when
  // both are present.
  if (auto p = value.find("Physical"); p != value.end() && p->is_object()) return std::pair{&*p, false};
  if (auto l = value.find("Logical"); l != value.end() && l->is_object()) return std::pair{&*l, true};
  return fail_text("invalid value: expected {\"Physical\": ...} or {\"Logical\": ...}");
}

// Converting a double outside the 32-bit range is undefined behaviour, so it is clamped first: 3e9
// becomes 2147483647. The cast drops fractions, so callers round beforehand.
std::int32_t clamp_i32(double v) {
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// Labels travel in page addresses, storage keys and event names: no "/" (a path), no "." or "%".
bool label_ok(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<shell::Window>> target(shell::App& app, std::string_view caller,
                                              const std::optional<std::string>& label) {
  // An empty label that is present counts as a label and is looked up as such; only an absent one
  // falls back to the caller.
  std::string_view l = label ? std::string_view(*label) : caller;
  auto w = app.window(l);
  if (!w) return fail("window not found: {}", l);
  return w;
}

std::optional<shell::MonitorInfo> monitor_at(const std::vector<shell::MonitorInfo>& monitors, double x, double y) {
  for (const auto& m : monitors) {
    // Left and top edges belong to the monitor, right and bottom ones do not: with 1920-wide
    // monitors at x 0 and 1920, the point 1920 falls on the second only. Where monitors overlap,
    // the first in the list wins.
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
        y < m.position.y + static_cast<double>(m.size.height)) {
      return m;
    }
  }
  return std::nullopt;
}

Result<shell::ResizeEdge> resize_edge_of(std::string_view name) {
  using E = shell::ResizeEdge;
  static constexpr std::pair<std::string_view, E> kEdges[] = {
      {"East", E::east},   {"North", E::north},         {"NorthEast", E::north_east}, {"NorthWest", E::north_west},
      {"South", E::south}, {"SouthEast", E::south_east}, {"SouthWest", E::south_west}, {"West", E::west}};
  for (auto [n, e] : kEdges) {
    if (n == name) return e;
  }
  return fail("unknown resize direction {}", to_compact(Json(std::string(name))));
}

Json monitor_json(const shell::MonitorInfo& m) {
  return Json{{"name", m.name},
              {"position", {{"x", m.position.x}, {"y", m.position.y}}},
              {"size", {{"width", m.size.width}, {"height", m.size.height}}},
              {"scaleFactor", m.scale_factor}};
}

Result<shell::PhysicalPosition> position_of(const Json& value, double scale) {
  auto u = unit_of(value);
  if (!u) return fail_text(u.error());
  auto x = number(*u->first, "x");
  if (!x) return fail_text(x.error());
  auto y = number(*u->first, "y");
  if (!y) return fail_text(y.error());
  const double f = u->second ? scale : 1.0;
  // Rounded after scaling: Logical 10.5 at scale 1.5 is 15.75, giving 16.
  return shell::PhysicalPosition{clamp_i32(std::round(*x * f)), clamp_i32(std::round(*y * f))};
}

Result<std::pair<double, double>> logical_size_of(const Json& value, double scale) {
  auto u = unit_of(value);
  if (!u) return fail_text(u.error());
  auto w = number(*u->first, "width");
  if (!w) return fail_text(w.error());
  auto h = number(*u->first, "height");
  if (!h) return fail_text(h.error());
  // The limits apply to the numbers as sent, before any scaling, so Physical 1 at scale 2 is
  // accepted and yields 0.5.
  if (*w < 1 || *h < 1 || *w > 100000 || *h > 100000) return fail_text("invalid value: a size is 1 to 100000 pixels");
  // Only physical sizes are divided: 1600 at scale 2 gives 800. A scale of zero or less counts as
  // 1, which avoids dividing by zero.
  const double f = u->second || scale <= 0 ? 1.0 : 1.0 / scale;
  return std::pair{*w * f, *h * f};
}

Result<shell::WindowConfig> window_config_of(const Json& options) {
  if (!options.is_object()) return fail_text("invalid window options: expected an object");
  shell::WindowConfig c;
  c.label = options.value("label", std::string());
  if (!label_ok(c.label))
    return fail("invalid window label {}: labels are 1 to {} letters, digits and `-`, `:`, `_`", to_compact(Json(c.label)),
                kMaxLabelLength);
  c.url = options.value("url", std::string("index.html"));
  c.title = options.value("title", std::string());
  auto flag = [&](const char* key, bool& field) {
    // A missing or non-boolean option leaves the field as it was, so defaults must be set before
    // the flags are read.
    if (auto it = options.find(key); it != options.end() && it->is_boolean()) field = it->get<bool>();
  };
  c.width = 800;
  c.height = 600;
  // An unusable width or height silently keeps the default, while a number out of range fails
  // below: "wide" gives 800, 0 is an error.
  if (auto w = number(options, "width")) c.width = *w;
  if (auto h = number(options, "height")) c.height = *h;
  if (c.width < 1 || c.height < 1 || c.width > 100000 || c.height > 100000)
    return fail_text("invalid window options: a size is 1 to 100000 pixels");
  c.visible = true;
  c.create_at_startup = false;
  flag("center", c.centered);
  flag("visible", c.visible);
  flag("decorations", c.decorations);
  flag("transparent", c.transparent);
  flag("shadow", c.shadow);
  flag("alwaysOnTop", c.always_on_top);
  flag("alwaysOnBottom", c.always_on_bottom);
  flag("skipTaskbar", c.skip_taskbar);
  flag("resizable", c.resizable);
  flag("maximized", c.maximized);
  flag("fullscreen", c.fullscreen);
  flag("focus", c.focus);
  flag("focusable", c.focusable);
  flag("minimizable", c.minimizable);
  flag("maximizable", c.maximizable);
  flag("closable", c.closable);
  flag("visibleOnAllWorkspaces", c.visible_on_all_workspaces);
  flag("contentProtected", c.content_protected);
  return c;
}

std::optional<kite::AppletScope> applet_scope_of(std::string_view url) {
  std::string_view rest;
  for (std::string_view base : {"asset://localhost/", "http://asset.localhost/"}) {
    if (url.starts_with(base)) rest = url.substr(base.size());
  }
  if (rest.empty()) return std::nullopt;
  // The fragment is cut off first, so a "?" inside it is not taken for the start of the query.
  rest = rest.substr(0, rest.find('#'));
  const auto q = rest.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto page = shell::http::percent_decoded(rest.substr(0, q));
  std::optional<std::string> source;
  for (std::string_view query = rest.substr(q + 1); !query.empty();) {
    std::string_view part = query.substr(0, query.find('&'));
    // A repeated kite_path overwrites the earlier one, so the last counts.
    if (part.starts_with("kite_path=")) source = shell::http::percent_decoded(part.substr(10));
    query.remove_prefix(std::min(query.size(), part.size() + 1));
  }
  if (!page || !source) return std::nullopt;
  const std::filesystem::path p = std::filesystem::path(*page).lexically_normal();
  const std::filesystem::path s = std::filesystem::path(*source).lexically_normal();
  // A page directly under the root is refused, since its folder would be the whole file system:
  // "/index.html" gives none, "/srv/app/index.html" gives the folder "/srv/app".
  if (!p.is_absolute() || !s.is_absolute() || !p.has_filename() || !p.has_parent_path() || p.parent_path() == p.root_path())
    return std::nullopt;
  return kite::AppletScope{s, p.parent_path()};
}

Result<Json> create_webview_window(shell::App& app, std::string_view caller, Json options) {
  auto c = window_config_of(options);
  if (!c) return fail_text(c.error());
  // Recorded before the window exists: its page may be asked for as soon as it does. A mini-app
  // window cannot widen what another one may touch, and a taken label keeps its window's scope.
  std::shared_ptr<kite::AppletWindows> applets;
  if (kite::is_applet_window(c->label) && !app.window(c->label)) {
    app.manage(std::make_shared<kite::AppletWindows>());  // keeps the one the shell serves assets by
    applets = app.state<kite::AppletWindows>();
    auto scope = kite::is_applet_window(caller) ? std::nullopt : applet_scope_of(c->url);
    if (scope) applets->opened(c->label, std::move(*scope));
    else applets->closed(c->label);
  }
  auto w = app.create_window(*c);
  if (!w) {
    // Withdraws the record made above. `applets` is null when the label was already taken, so that
    // window's scope survives the failure.
    if (applets) applets->closed(c->label);
    return fail_text(w.error());
  }
  auto x = number(options, "x"), y = number(options, "y");
  // Placed only when both coordinates are usable; they are logical, so 100 at scale 1.5 becomes
  // 150. Failing to place or theme the window does not fail the call, because the window already
  // exists.
  if (x && y) {
    double s = (*w)->scale_factor().value_or(1.0);
    (void)(*w)->set_position(clamp_i32(std::round(*x * s)), clamp_i32(std::round(*y * s)));
  }
  if (auto t = options.find("theme"); t != options.end() && t->is_string()) (void)(*w)->set_theme(t->get<std::string>());
  return Json{{"label", c->label}};
}

}  // namespace orbitane::app::window_plugin
