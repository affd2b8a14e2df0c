// The desktop plug-ins' rows: windows and webviews, dialogs, notifications, global shortcuts,
// start at login, the tray and menus. Kept apart from the other plug-ins' rows (plugin_catalogue.cpp
// merges both tables by key).
#include <algorithm>

#include "app/command_rows.hpp"
#include "app/plugin_catalogue.hpp"
#include "app/window_plugin.hpp"
#include "app/desktop_plugins.hpp"
#include "app/menu_plugin.hpp"
#include "app/tray_plugin.hpp"
#include "app/plugins/image_plugin.hpp"
#include "app/plugins/resources.hpp"

namespace orbitane::app {
namespace {

using namespace rows;
using Ctx = CommandContext;
using Label = std::optional<std::string>;
namespace wp = window_plugin;
namespace mp = menu_plugin;
namespace tp = tray_plugin;
namespace pl = plugins;

// Left out or null, "label" gives an empty optional, which the window rows hand to wp::target
// together with the calling window's own label. Anything else must be a text: {"label": 5} is
// refused with an invalid args text before the body runs. The descriptor holds just the key, no
// data of a call, so one constant can serve every row.
constexpr auto label = optional(text("label"));

// Window operations answering nothing.
#define ORBITANE_WINDOW_ACTION(KEY, CALL)                                                             \
  cmd(KEY, Runs::on_loop, 9).args(app, label).body([](Ctx& c, shell::App& a, Label l) -> Status { \
    auto w = wp::target(a, c.window_label, l);                                                        \
    if (!w) return fail_text(w.error());                                                              \
    return (*w)->CALL;                                                                                \
  })

// Window queries answering a JSON value.
#define ORBITANE_WINDOW_QUERY(KEY, ...)                                                                 \
  cmd(KEY, Runs::on_loop, 9).args(app, label).body([](Ctx& c, shell::App& a, Label l) -> Result<Json> { \
    auto w = wp::target(a, c.window_label, l);                                                          \
    if (!w) return fail_text(w.error());                                                                \
    shell::Window& win = **w;                                                                           \
    __VA_ARGS__                                                                                         \
  })

// Window switches: {"value": true | false}.
#define ORBITANE_WINDOW_SWITCH(KEY, CALL)                                                                  \
  cmd(KEY, Runs::on_loop, 9).args(app, label, boolean("value")).body([](Ctx& c, shell::App& a, Label l, bool v) -> Status { \
    auto w = wp::target(a, c.window_label, l);                                                               \
    if (!w) return fail_text(w.error());                                                                     \
    return (*w)->CALL(v);                                                                                    \
  })

// Required wherever a row lists it: a missing key is refused, and so is null, which the uint32
// conversion does not take. The bodies receive it as r and pass it on unchecked, so whether it
// stands for anything is settled by the mp and tp functions, which get the page's resources
// through the call.
constexpr auto rid = uint32("rid");
// Required, like rid. A row only makes sure that it is a text without a NUL; which words are
// accepted is up to the mp functions that receive it as k. "plugin:menu|new" takes it without a
// rid, the other menu rows that use it take both.
constexpr auto kind = text("kind");

// Menu and tray commands: the page's resources, the plug-in's state and the row's own arguments.
#define ORBITANE_UNPAREN(...) __VA_ARGS__
// ARGS and PARAMS come in parentheses so that their commas do not split the macro's arguments;
// ORBITANE_UNPAREN takes the parentheses off again. PARAMS must follow ARGS one for one, in type
// and order, since the body receives the decoded values in the order of the descriptors. CALL is
// an expression that can use `call` and the names in PARAMS, and its type becomes the body's
// return type. Commas in CALL must stand inside round brackets: the preprocessor does not see
// braces as grouping, so a bare Json{a, b} would count as two arguments.
#define ORBITANE_RESOURCE_ROW(NS, STATE, KEY, ARGS, PARAMS, CALL)                                   \
  cmd(KEY, Runs::on_loop, 9)                                                                 \
      .args(app, state<pl::Resources>, state<NS::STATE>, ORBITANE_UNPAREN ARGS)                      \
      .body([](Ctx& c, shell::App& a, pl::Resources& res, NS::STATE& st, ORBITANE_UNPAREN PARAMS) {  \
        NS::Call call{a, res, st, std::string(c.window_label)};                                       \
        return CALL;                                                                                 \
      })
// The variadic part is split into KEY, ARGS, PARAMS and CALL when the inner macro is expanded, so
// a menu row is written with exactly these four. Such a row needs both pl::Resources and mp::Menus
// registered with the app; if either is absent, StateArg refuses the command and CALL is not
// evaluated.
#define ORBITANE_MENU_ROW(...) ORBITANE_RESOURCE_ROW(mp, Menus, __VA_ARGS__)
// The same shape with tp::Trays as the state and tp::Call as the type of `call`. Tray rows name
// their target by rid or by id alone, without the kind that menu rows add.
#define ORBITANE_TRAY_ROW(...) ORBITANE_RESOURCE_ROW(tp, Trays, __VA_ARGS__)

// A body takes the context first and then one parameter per descriptor, in the order of args().
// Decoding comes before the body, so a body can rely on the types but must check the form of
// any_json values itself. Rows stand in byte order of the whole key, which is not always the order
// a reader expects: "set_as_window_menu" comes before "set_as_windows_menu_for_nsapp" because '_'
// (0x5F) is less than 's' (0x73), and "remove" comes before "remove_at" because a prefix is less
// than the longer text.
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
        .body([](Ctx& c, shell::App& a, std::vector<std::string> list, Json handler) {
          // The row does not look into handler: a missing key is refused, but any JSON value, null
          // included, gets as far as register_shortcuts. The label passed is the one of the window
          // that made the call, as the row has no label argument to name another.
          return register_shortcuts(a, list, handler, c.window_label);
        }),
    cmd("plugin:global-shortcut|unregister", Runs::task, 9)
        .args(app, texts("shortcuts"))
        .body([](Ctx&, shell::App& a, std::vector<std::string> list) -> Status {
          // The shortcuts are taken in list order and the first failure ends the loop with its
          // error. What was unregistered before it stays so: with three shortcuts and a failure at
          // the second, the first is gone and the third is untouched. An empty list succeeds
          // without doing anything.
          for (const auto& s : list) {
            if (auto st = shortcuts(a).unregister(s); !st) return st;
          }
          return {};
        }),
    cmd("plugin:global-shortcut|unregister_all", Runs::task, 9).args(app).body([](Ctx&, shell::App& a) {
      shortcuts(a).unregister_all();
    }),
    ORBITANE_MENU_ROW("plugin:menu|append", (rid, kind, any_json("items")), (std::uint32_t r, std::string k, Json items),
                      mp::add_items(call, r, k, items, std::nullopt)),
    cmd("plugin:menu|create_default", Runs::on_loop, 9)
        .args(app, state<pl::Resources>, state<mp::Menus>)
        .body([](Ctx& c, shell::App& a, pl::Resources& res, mp::Menus& m) {
          // Written out because the row has no arguments of its own: with empty ARGS and PARAMS
          // the resource macro would leave a trailing comma in args() and in the lambda's
          // parameter list, which does not compile. The Call is filled in the same order as in the
          // macro.
          return mp::create_default(mp::Call{a, res, m, std::string(c.window_label)});
        }),
    ORBITANE_MENU_ROW("plugin:menu|get", (rid, kind, text("id")), (std::uint32_t r, std::string k, std::string id), mp::get(call, r, k, id)),
    ORBITANE_MENU_ROW("plugin:menu|insert", (rid, kind, any_json("items"), uint32("position")),
                      (std::uint32_t r, std::string k, Json items, std::uint32_t at), mp::add_items(call, r, k, items, at)),
    ORBITANE_MENU_ROW("plugin:menu|is_checked", (rid, kind), (std::uint32_t r, std::string k), mp::property(call, r, k, "checked")),
    ORBITANE_MENU_ROW("plugin:menu|is_enabled", (rid, kind), (std::uint32_t r, std::string k), mp::property(call, r, k, "enabled")),
    ORBITANE_MENU_ROW("plugin:menu|items", (rid, kind), (std::uint32_t r, std::string k), mp::items(call, r, k)),
    ORBITANE_MENU_ROW("plugin:menu|new", (kind, optional(any_json("options")), optional(any_json("handler"))),
                      (std::string k, std::optional<Json> o, std::optional<Json> h), mp::make(call, k, o.value_or(nullptr), h)),
    ORBITANE_MENU_ROW("plugin:menu|popup", (rid, kind, optional(text("window")), optional(any_json("at"))),
                      (std::uint32_t r, std::string k, Label w, std::optional<Json> at), mp::popup(call, r, k, w, at)),
    ORBITANE_MENU_ROW("plugin:menu|prepend", (rid, kind, any_json("items")), (std::uint32_t r, std::string k, Json items),
                      mp::add_items(call, r, k, items, 0)),
    ORBITANE_MENU_ROW("plugin:menu|remove", (rid, kind, any_json("item")), (std::uint32_t r, std::string k, Json item),
                      mp::remove(call, r, k, item)),
    ORBITANE_MENU_ROW("plugin:menu|remove_at", (rid, kind, uint32("position")), (std::uint32_t r, std::string k, std::uint32_t at),
                      mp::remove_at(call, r, k, at)),
    ORBITANE_MENU_ROW("plugin:menu|set_accelerator", (rid, kind, optional(any_json("accelerator"))),
                      (std::uint32_t r, std::string k, std::optional<Json> v),
                      mp::set_property(call, r, k, "accelerator", v.value_or(nullptr))),
    ORBITANE_MENU_ROW("plugin:menu|set_as_app_menu", (rid, kind), (std::uint32_t r, std::string k), mp::set_as_app_menu(call, r, k)),
    // Menus of another desktop's menu bar: nothing to set here.
    cmd("plugin:menu|set_as_help_menu_for_nsapp", Runs::on_loop, 9).body([](Ctx&) { return Json(nullptr); }),
    ORBITANE_MENU_ROW("plugin:menu|set_as_window_menu", (rid, kind, optional(text("window"))), (std::uint32_t r, std::string k, Label w),
                      mp::set_as_window_menu(call, r, k, w)),
    cmd("plugin:menu|set_as_windows_menu_for_nsapp", Runs::on_loop, 9).body([](Ctx&) { return Json(nullptr); }),
    ORBITANE_MENU_ROW("plugin:menu|set_checked", (rid, kind, boolean("checked")), (std::uint32_t r, std::string k, bool v),
                      mp::set_property(call, r, k, "checked", v)),
    ORBITANE_MENU_ROW("plugin:menu|set_enabled", (rid, kind, boolean("enabled")), (std::uint32_t r, std::string k, bool v),
                      mp::set_property(call, r, k, "enabled", v)),
    ORBITANE_MENU_ROW("plugin:menu|set_icon", (rid, kind, optional(any_json("icon"))), (std::uint32_t r, std::string k, std::optional<Json> v),
                      mp::set_property(call, r, k, "icon", v.value_or(nullptr))),
    ORBITANE_MENU_ROW("plugin:menu|set_text", (rid, kind, text("text")), (std::uint32_t r, std::string k, std::string v),
                      mp::set_property(call, r, k, "text", v)),
    ORBITANE_MENU_ROW("plugin:menu|text", (rid, kind), (std::uint32_t r, std::string k), mp::property(call, r, k, "text")),
    cmd("plugin:notification|batch", Runs::task, 9).args(app, any_json("notifications")).body(
        [](Ctx&, shell::App& a, Json list) { return notify_batch(a, list); }),
    // Nothing waits to be shown later (a scheduled one is refused): nothing to cancel.
    cmd("plugin:notification|cancel", Runs::on_loop, 9).args(optional(any_json("notifications"))).body(
        [](Ctx&, std::optional<Json>) { return Json(nullptr); }),
    cmd("plugin:notification|check_permissions", Runs::on_loop, 9).body([](Ctx&) { return Json{{"display", "granted"}}; }),
    // The channel's other keys are the payload's.
    cmd("plugin:notification|create_channel", Runs::on_loop, 9)
        .args(state<NotificationRecords>, text("id"), text("name"))
        .body([](Ctx& c, NotificationRecords& r, std::string id, std::string name) {
          // The payload surely holds JSON here, because id and name were read from its keys and a
          // bytes payload is refused at that step; without a keyed argument in the row, std::get
          // could throw. This is a copy, so the changes below do not touch the payload.
          Json channel = std::get<Json>(c.payload);
          // Decoding moved the texts of id and name out of the payload, so the copy may hold
          // emptied strings under these two keys. Both have to be written back before the record
          // is stored. For {"id": "news", "name": "News", "sound": "ping"} the copy supplies
          // "sound", and the decoded arguments supply the other two.
          channel["id"] = std::move(id);
          channel["name"] = std::move(name);
          // Comes last, since channel is moved from here and must not be read afterwards. The
          // answer is a fixed null, not the stored record.
          r.set_channel(std::move(channel));
          return Json(nullptr);
        }),
    cmd("plugin:notification|delete_channel", Runs::on_loop, 9).args(state<NotificationRecords>, text("id")).body(
        [](Ctx&, NotificationRecords& r, std::string id) {
          // The page gets null whatever this call finds, so the answer does not tell it whether a
          // channel with that id existed.
          r.delete_channel(id);
          return Json(nullptr);
        }),
    cmd("plugin:notification|get_active", Runs::task, 9).args(app).body([](Ctx&, shell::App& a) { return notifications_active(a); }),
    cmd("plugin:notification|get_pending", Runs::on_loop, 9).body([](Ctx&) { return Json::array(); }),
    cmd("plugin:notification|is_permission_granted", Runs::on_loop, 9).body([](Ctx&) { return true; }),
    cmd("plugin:notification|list_channels", Runs::on_loop, 9).args(state<NotificationRecords>).body(
        [](Ctx&, NotificationRecords& r) { return r.channels(); }),
    cmd("plugin:notification|notify", Runs::task, 9)
        .args(app, any_json("options"))
        .body([](Ctx&, shell::App& a, Json options) { return notify(a, options); }),
    cmd("plugin:notification|permission_state", Runs::on_loop, 9).body([](Ctx&) { return std::string("granted"); }),
    cmd("plugin:notification|register_action_types", Runs::on_loop, 9)
        .args(state<NotificationRecords>, any_json("types"))
        .body([](Ctx&, NotificationRecords& r, Json types) {
          // The value is stored as it came: any_json accepts every JSON form and the row adds no
          // check, so a reader of these records cannot count on a list.
          r.set_action_types(std::move(types));
          return Json(nullptr);
        }),
    // Notifications here carry no buttons and are not answered: no action event comes.
    cmd("plugin:notification|register_listener", Runs::on_loop, 9).args(text("event"), any_json("handler")).body(
        [](Ctx&, std::string, Json) { return Json(nullptr); }),
    cmd("plugin:notification|remove_active", Runs::task, 9).args(app, any_json("notifications")).body(
        [](Ctx&, shell::App& a, Json list) { return notifications_remove_active(a, list); }),
    cmd("plugin:notification|request_permission", Runs::on_loop, 9).body([](Ctx&) { return std::string("granted"); }),
    cmd("plugin:notification|show", Runs::task, 9)
        .args(app, any_json("options"))
        .body([](Ctx&, shell::App& a, Json options) { return notify(a, options); }),
    ORBITANE_TRAY_ROW("plugin:tray|get_by_id", (text("id")), (std::string id), Json(tp::get_by_id(call, id))),
    ORBITANE_TRAY_ROW("plugin:tray|new", (optional(any_json("options")), optional(any_json("handler"))),
                      (std::optional<Json> o, std::optional<Json> h), tp::make(call, o.value_or(nullptr), h)),
    ORBITANE_TRAY_ROW("plugin:tray|remove_by_id", (text("id")), (std::string id), tp::remove_by_id(call, id)),
    ORBITANE_TRAY_ROW("plugin:tray|set_icon", (rid, optional(any_json("icon"))), (std::uint32_t r, std::optional<Json> v),
                      tp::set(call, r, "icon", v.value_or(nullptr))),
    // Template icons are another desktop's: nothing changes here.
    ORBITANE_TRAY_ROW("plugin:tray|set_icon_as_template", (rid, boolean("asTemplate")), (std::uint32_t r, bool),
                      tp::exists(call, r)),
    ORBITANE_TRAY_ROW("plugin:tray|set_icon_with_as_template", (rid, optional(any_json("icon")), boolean("asTemplate")),
                      (std::uint32_t r, std::optional<Json> v, bool), tp::set(call, r, "icon", v.value_or(nullptr))),
    ORBITANE_TRAY_ROW("plugin:tray|set_menu", (rid, optional(any_json("menu"))), (std::uint32_t r, std::optional<Json> v),
                      tp::set(call, r, "menu", v.value_or(nullptr))),
    ORBITANE_TRAY_ROW("plugin:tray|set_show_menu_on_left_click", (rid, boolean("onLeft")), (std::uint32_t r, bool v),
                      tp::set(call, r, "menu_on_left_click", v)),
    // The icon's pixels go over the bus: no icon files are written anywhere.
    ORBITANE_TRAY_ROW("plugin:tray|set_temp_dir_path", (rid, optional(text("path"))), (std::uint32_t r, std::optional<std::string>),
                      tp::exists(call, r)),
    ORBITANE_TRAY_ROW("plugin:tray|set_title", (rid, optional(any_json("title"))), (std::uint32_t r, std::optional<Json> v),
                      tp::set(call, r, "title", v.value_or(nullptr))),
    ORBITANE_TRAY_ROW("plugin:tray|set_tooltip", (rid, optional(any_json("tooltip"))), (std::uint32_t r, std::optional<Json> v),
                      tp::set(call, r, "tooltip", v.value_or(nullptr))),
    ORBITANE_TRAY_ROW("plugin:tray|set_visible", (rid, boolean("visible")), (std::uint32_t r, bool v), tp::set(call, r, "visible", v)),
    cmd("plugin:webview|create_webview_window", Runs::on_loop, 9)
        .args(app, any_json("options"))
        .body([](Ctx& c, shell::App& a, Json options) { return wp::create_webview_window(a, c.window_label, std::move(options)); }),
    cmd("plugin:webview|get_all_webviews", Runs::on_loop, 9).args(app).body([](Ctx&, shell::App& a) {
      // Starts as an explicit array so that an app without windows answers []. A default Json is
      // null and would stay null if the loop added nothing.
      Json out = Json::array();
      // Both keys carry the same text, as a web view goes by the label of the window it fills. A
      // window "main" gives {"label": "main", "windowLabel": "main"}: each inner pair starts with
      // a string, so the JSON library builds an object from the braces and not a nested array.
      for (const auto& l : a.window_labels()) out.push_back({{"label", l}, {"windowLabel", l}});
      return out;
    }),
    // The windows carry no page inspector.
    cmd("plugin:webview|internal_toggle_devtools", Runs::on_loop, 9).body([](Ctx&) { return Json(nullptr); }),
    // Each window holds one web view filling it.
    ORBITANE_WINDOW_QUERY("plugin:webview|webview_position", (void)win; return Json{{"x", 0}, {"y", 0}};),
    ORBITANE_WINDOW_QUERY("plugin:webview|webview_size", auto s = win.inner_size(); if (!s) return fail_text(s.error());
                          return Json{{"width", s->width}, {"height", s->height}};),
    // Windows of a phone's system: none here.
    cmd("plugin:window|activity_name", Runs::on_loop, 9).args(app, label).body([](Ctx& c, shell::App& a, Label l) -> Result<Json> {
      // The command fails either way, but the window is looked up first so that a label wp::target
      // refuses is reported as such, and not hidden behind the general answer below.
      if (auto w = wp::target(a, c.window_label, l); !w) return fail_text(w.error());
      return fail_text("a window has no activity on this desktop");
    }),
    cmd("plugin:window|available_monitors", Runs::on_loop, 9).args(app).body([](Ctx&, shell::App& a) -> Result<Json> {
      // A backend that cannot list its monitors makes the command fail with the backend's text. An
      // empty array therefore means that the list was read and had no entries. The order of the
      // backend's list is kept.
      auto ms = a.backend().monitors();
      if (!ms) return fail_text(ms.error());
      Json out = Json::array();
      for (const auto& m : *ms) out.push_back(wp::monitor_json(m));
      return out;
    }),
    ORBITANE_WINDOW_ACTION("plugin:window|center", center()),
    // A close request: the window's page decides when it listens for close requests.
    cmd("plugin:window|close", Runs::on_loop, 9).args(app, label).body([](Ctx& c, shell::App& a, Label l) -> Status {
      // The target may be another window than the caller's, so from here on the window's own label
      // is used and not c.window_label.
      auto w = wp::target(a, c.window_label, l);
      if (!w) return fail_text(w.error());
      // True means that the request is dealt with for now: the command succeeds and the window is
      // still open when it returns. Only on false is the window closed here.
      // "plugin:window|destroy" skips this question and calls close() at once, so a page that has
      // decided to close its window needs that command to avoid being asked again.
      if (a.close_requested((*w)->label())) return {};
      return (*w)->close();
    }),
    ORBITANE_WINDOW_QUERY("plugin:window|current_monitor", auto m = win.current_monitor(); if (!m) return fail_text(m.error());
                          return *m ? wp::monitor_json(**m) : Json(nullptr);),
    cmd("plugin:window|cursor_position", Runs::on_loop, 9).args(app).body([](Ctx&, shell::App& a) -> Result<Json> {
      // No label is taken, since the question goes to the backend and not to a window.
      auto p = a.backend().cursor_position();
      if (!p) return fail_text(p.error());
      return Json{{"x", p->x}, {"y", p->y}};
    }),
    ORBITANE_WINDOW_ACTION("plugin:window|destroy", close()),
    cmd("plugin:window|get_all_windows", Runs::on_loop, 9).args(app).body([](Ctx&, shell::App& a) {
      // The round brackets matter: they convert the list of labels to a JSON array of texts, []
      // when there is none. With braces the JSON library can read the list as the single element
      // of an outer array.
      return Json(a.window_labels());
    }),
    ORBITANE_WINDOW_ACTION("plugin:window|hide", hide()),
    ORBITANE_WINDOW_QUERY("plugin:window|inner_position", auto p = win.inner_position(); if (!p) return fail_text(p.error());
                          return Json{{"x", p->x}, {"y", p->y}};),
    ORBITANE_WINDOW_QUERY("plugin:window|inner_size", auto s = win.inner_size(); if (!s) return fail_text(s.error());
                          return Json{{"width", s->width}, {"height", s->height}};),
    // The title bar's double click: a window that may not be maximized stays as it is.
    ORBITANE_WINDOW_QUERY("plugin:window|internal_toggle_maximize", if (!win.config().maximizable) return Json(nullptr);
                          auto m = win.is_maximized(); if (!m) return fail_text(m.error());
                          if (auto st = win.set_maximized(!*m); !st) return fail_text(st.error()); return Json(nullptr);),
    ORBITANE_WINDOW_QUERY("plugin:window|is_always_on_top", return Json(win.config().always_on_top);),
    ORBITANE_WINDOW_QUERY("plugin:window|is_closable", return Json(win.config().closable);),
    ORBITANE_WINDOW_QUERY("plugin:window|is_decorated", return Json(win.config().decorations);),
    // No command disables a window here.
    ORBITANE_WINDOW_QUERY("plugin:window|is_enabled", return Json(true);),
    ORBITANE_WINDOW_QUERY("plugin:window|is_focused", auto v = win.is_focused(); if (!v) return fail_text(v.error()); return Json(*v);),
    ORBITANE_WINDOW_QUERY("plugin:window|is_fullscreen", auto v = win.is_fullscreen(); if (!v) return fail_text(v.error());
                          return Json(*v);),
    ORBITANE_WINDOW_QUERY("plugin:window|is_maximizable", return Json(win.config().maximizable);),
    ORBITANE_WINDOW_QUERY("plugin:window|is_maximized", auto v = win.is_maximized(); if (!v) return fail_text(v.error());
                          return Json(*v);),
    ORBITANE_WINDOW_QUERY("plugin:window|is_minimizable", return Json(win.config().minimizable);),
    ORBITANE_WINDOW_QUERY("plugin:window|is_minimized", auto v = win.is_minimized(); if (!v) return fail_text(v.error());
                          return Json(*v);),
    ORBITANE_WINDOW_QUERY("plugin:window|is_resizable", auto v = win.is_resizable(); if (!v) return fail_text(v.error());
                          return Json(*v);),
    ORBITANE_WINDOW_QUERY("plugin:window|is_visible", auto v = win.is_visible(); if (!v) return fail_text(v.error()); return Json(*v);),
    ORBITANE_WINDOW_ACTION("plugin:window|maximize", set_maximized(true)),
    ORBITANE_WINDOW_ACTION("plugin:window|minimize", minimize()),
    cmd("plugin:window|monitor_from_point", Runs::on_loop, 9)
        .args(app, any_json("x"), any_json("y"))
        .body([](Ctx&, shell::App& a, Json x, Json y) -> Result<Json> {
          // The descriptors have no kind for fractional numbers, so x and y arrive as any_json and
          // are checked here. Integers and fractions both pass, 5 as well as 5.5, while the text
          // "5" and null are refused. The check has to come before get<double>(), which throws on
          // a value that is not a number.
          if (!x.is_number() || !y.is_number()) return fail_text("x and y are numbers");
          auto ms = a.backend().monitors();
          if (!ms) return fail_text(ms.error());
          // The monitors are read anew for each call, so the point is compared with the layout of
          // this moment. When no monitor matches, the answer is null and not an error; errors are
          // kept for bad coordinates and a failing backend.
          auto m = wp::monitor_at(*ms, x.get<double>(), y.get<double>());
          return m ? wp::monitor_json(*m) : Json(nullptr);
        }),
    ORBITANE_WINDOW_QUERY("plugin:window|outer_position", auto p = win.outer_position(); if (!p) return fail_text(p.error());
                          return Json{{"x", p->x}, {"y", p->y}};),
    ORBITANE_WINDOW_QUERY("plugin:window|outer_size", auto s = win.outer_size(); if (!s) return fail_text(s.error());
                          return Json{{"width", s->width}, {"height", s->height}};),
    cmd("plugin:window|primary_monitor", Runs::on_loop, 9).args(app).body([](Ctx&, shell::App& a) -> Result<Json> {
      auto ms = a.backend().monitors();
      if (!ms) return fail_text(ms.error());
      // The first entry is taken as the primary monitor, so the answer depends on the order in
      // which the backend lists them. The empty test must come first, because front() on an empty
      // list is undefined.
      return ms->empty() ? Json(nullptr) : wp::monitor_json(ms->front());
    }),
    ORBITANE_WINDOW_QUERY("plugin:window|scale_factor", auto v = win.scale_factor(); if (!v) return fail_text(v.error());
                          return Json(*v);),
    cmd("plugin:window|scene_identifier", Runs::on_loop, 9).args(app, label).body([](Ctx& c, shell::App& a, Label l) -> Result<Json> {
      // As with activity_name, a label that finds no window is reported ahead of the fixed
      // refusal.
      if (auto w = wp::target(a, c.window_label, l); !w) return fail_text(w.error());
      return fail_text("a window has no scene on this desktop");
    }),
    ORBITANE_WINDOW_ACTION("plugin:window|set_focus", set_focus()),
    ORBITANE_WINDOW_SWITCH("plugin:window|set_fullscreen", set_fullscreen),
    cmd("plugin:window|set_icon", Runs::on_loop, 9)
        .args(app, state<pl::Resources>, label, any_json("value"))
        .body([](Ctx& c, shell::App& a, pl::Resources& r, Label l, Json value) -> Status {
          auto w = wp::target(a, c.window_label, l);
          if (!w) return fail_text(w.error());
          // The image is looked up under the label of the calling window, even when `label` names
          // a different target: a page that sets another window's icon does so with an image it
          // can reach itself.
          auto image = pl::image_of(r, c.window_label, value);
          if (!image) return fail_text(image.error());
          // The length is passed along because pixel bytes can be zero. Taken as a C string, the
          // bytes 255, 0, 0, 255 would end after the first one. The string owns its copy, so the
          // icon does not depend on the image once this line is done.
          shell::IconPixels icon{std::string(reinterpret_cast<const char*>(image->pixels.data()), image->pixels.size()), image->width, image->height};
          return (*w)->set_icon(std::move(icon));
        }),
    cmd("plugin:window|set_min_size", Runs::on_loop, 9)
        .args(app, label, optional(any_json("value")))
        .body([](Ctx& c, shell::App& a, Label l, std::optional<Json> value) -> Status {
          auto w = wp::target(a, c.window_label, l);
          if (!w) return fail_text(w.error());
          // No value, or null, is a valid request here and means no minimum: std::nullopt is
          // passed on. This has to return before the size is read, as *value on an empty optional
          // would be undefined.
          if (!value || value->is_null()) return (*w)->set_min_size(std::nullopt);
          // A scale factor that cannot be read counts as 1.0, so a failure of that query alone
          // does not stop the command. A value that is not a size does: its error is returned and
          // the old minimum stays.
          auto s = wp::logical_size_of(*value, (*w)->scale_factor().value_or(1.0));
          if (!s) return fail_text(s.error());
          return (*w)->set_min_size(*s);
        }),
    cmd("plugin:window|set_position", Runs::on_loop, 9)
        .args(app, label, any_json("value"))
        .body([](Ctx& c, shell::App& a, Label l, Json value) -> Status {
          auto w = wp::target(a, c.window_label, l);
          if (!w) return fail_text(w.error());
          // Unlike in set_min_size, the value is required, yet null still gets past the decoding
          // because any_json accepts it. position_of is therefore the place where a value of the
          // wrong form has to be turned down, before the window is moved.
          auto p = wp::position_of(value, (*w)->scale_factor().value_or(1.0));
          if (!p) return fail_text(p.error());
          return (*w)->set_position(p->x, p->y);
        }),
    ORBITANE_WINDOW_SWITCH("plugin:window|set_resizable", set_resizable),
    cmd("plugin:window|set_size", Runs::on_loop, 9)
        .args(app, label, any_json("value"))
        .body([](Ctx& c, shell::App& a, Label l, Json value) -> Status {
          auto w = wp::target(a, c.window_label, l);
          if (!w) return fail_text(w.error());
          // Sizes go through the same reading as in set_min_size, with the same fallback of 1.0,
          // so both commands accept the same forms. Here there is no value that means "none": the
          // key must be present.
          auto s = wp::logical_size_of(value, (*w)->scale_factor().value_or(1.0));
          if (!s) return fail_text(s.error());
          return (*w)->set_size(s->first, s->second);
        }),
    ORBITANE_WINDOW_SWITCH("plugin:window|set_skip_taskbar", set_skip_taskbar),
    cmd("plugin:window|set_theme", Runs::on_loop, 9)
        .args(app, label, optional(text("value")))
        .body([](Ctx& c, shell::App& a, Label l, std::optional<std::string> theme) -> Status {
          auto w = wp::target(a, c.window_label, l);
          if (!w) return fail_text(w.error());
          // The words are compared exactly, so "Dark" and an empty text are refused. The text is
          // put through Json for the message, which quotes and escapes it: invalid theme "Dark":
          // "light", "dark" or null. A missing or null value arrives as an empty optional, skips
          // the comparison and is passed on as no theme.
          if (theme && *theme != "light" && *theme != "dark")
            return fail("invalid theme {}: \"light\", \"dark\" or null", to_compact(Json(*theme)));
          return (*w)->set_theme(std::move(theme));
        }),
    ORBITANE_WINDOW_ACTION("plugin:window|show", show()),
    ORBITANE_WINDOW_ACTION("plugin:window|start_dragging", start_dragging()),
    cmd("plugin:window|start_resize_dragging", Runs::on_loop, 9)
        .args(app, label, text("value"))
        .body([](Ctx& c, shell::App& a, Label l, std::string edge) -> Status {
          auto w = wp::target(a, c.window_label, l);
          if (!w) return fail_text(w.error());
          // The word is translated before anything is asked of the window, so an edge that is not
          // recognised gives an error and no drag is started.
          auto e = wp::resize_edge_of(edge);
          if (!e) return fail_text(e.error());
          return (*w)->start_resize_dragging(*e);
        }),
    ORBITANE_WINDOW_QUERY("plugin:window|theme", auto t = win.theme(); if (!t) return fail_text(t.error());
                          return *t ? Json(**t) : Json(nullptr);),
    ORBITANE_WINDOW_QUERY("plugin:window|title", return Json(win.config().title);),
    ORBITANE_WINDOW_ACTION("plugin:window|unmaximize", set_maximized(false)),
    ORBITANE_WINDOW_ACTION("plugin:window|unminimize", unminimize()),
};
#undef ORBITANE_WINDOW_ACTION
#undef ORBITANE_WINDOW_SWITCH
#undef ORBITANE_MENU_ROW
#undef ORBITANE_TRAY_ROW
#undef ORBITANE_RESOURCE_ROW
#undef ORBITANE_UNPAREN
#undef ORBITANE_WINDOW_QUERY

// Comparing neighbours is enough: "less than" carries over from row to row, so if every pair is in
// order, the whole table is. It is constexpr so that the check can run while compiling and costs
// nothing at run time.
constexpr bool keys_sorted() {
  for (std::size_t i = 1; i < std::size(kDesktopRows); ++i) {
    // Equal keys fail too, since neither is less than the other. That is how a key written twice
    // is caught: in a sorted table the two would stand side by side.
    if (!(kDesktopRows[i - 1].name < kDesktopRows[i].name)) return false;
  }
  return true;
}
// A row added in the wrong place or under a key already in the table stops the build. The merge
// with the other plug-ins' table goes by key and can build on this order, so move the row rather
// than loosen the check.
static_assert(keys_sorted(), "rows are kept in byte order of their keys, each key once");

}  // namespace

// The span refers to the table itself, without a copy. The table is a constant of namespace scope
// and lasts as long as the program, so callers may keep the span and pointers to its rows.
std::span<const CommandSpec> desktop_plugin_rows() { return kDesktopRows; }

}  // namespace orbitane::app
