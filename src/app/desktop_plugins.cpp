/*
 * Carries out the pages' requests for start at login, shortcuts, notifications and dialogs by
 * turning their JSON options into platform structs and passing these to the services that
 * platform_of finds in the application's state. Service failures come back as Status or Result
 * texts, while a missing Platform is thrown. A successful notify also leaves its texts in
 * NotificationRecords, if the application has one, and notifications_active later matches those
 * records against the ids the desktop still has open. Start at login keeps no flag of its own: the
 * entry file's presence is the state.
 */
#include "app/desktop_plugins.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "app/decode.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace orbitane::app {
namespace fs = std::filesystem;
namespace {

// The autostart plug-in's configured arguments.
std::vector<std::string> autostart_args(const shell::App& app) {
  // Arguments of several "autostart" plug-ins are joined in plug-in order; a non-string element is
  // dropped without an error.
  std::vector<std::string> out;
  for (const auto& p : app.plugins()) {
    if (p.kind != "autostart") continue;
    if (auto a = p.config.find("args"); a != p.config.end() && a->is_array()) {
      for (const auto& v : *a) {
        if (v.is_string()) out.push_back(v.get<std::string>());
      }
    }
  }
  return out;
}

}  // namespace

platform::Platform& platform_of(shell::App& app) {
  if (auto p = app.state<platform::Platform>()) return *p;
  throw std::runtime_error(missing_state_reason("Platform"));
}

fs::path autostart_entry(const shell::App& app) {
  // The suffix is appended as text, so dots in the identifier survive: "org.demo.app" gives
  // "org.demo.app.desktop".
  return paths::config_home() / "autostart" / (app.config().identifier + ".desktop");
}

Status autostart_enable(shell::App& app) {
  auto& p = platform_of(app);
  // Asked before anything touches the disk, so a failure here leaves neither folder nor entry
  // behind.
  auto exe = p.program->executable_path();
  if (!exe) return fail("cannot enable start at login: {}", exe.error());
  platform::LauncherEntry e;
  e.name = app.config().product_name;
  e.program = exe->string();
  // The arguments are written into the entry, so a changed configuration reaches it only when
  // start at login is enabled again.
  e.args = autostart_args(app);
  std::error_code ec;
  fs::create_directories(autostart_entry(app).parent_path(), ec);
  if (ec) return fail("cannot enable start at login: {}", ec.message());
  return p.desktop_entries->write_launcher(autostart_entry(app), e);
}

Status autostart_disable(shell::App& app) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  fs::remove(autostart_entry(app), ec);
  if (ec) return fail("cannot disable start at login: {}", ec.message());
  return {};
}

bool autostart_is_enabled(shell::App& app) {
  std::error_code ec;
  // With the error_code form a path that cannot be examined counts as not enabled instead of
  // throwing.
  return fs::is_regular_file(autostart_entry(app), ec);
}

platform::GlobalShortcuts& shortcuts(shell::App& app) { return *platform_of(app).global_shortcuts; }

Status register_shortcuts(shell::App& app, const std::vector<std::string>& list, const Json& handler,
                          std::string_view window) {
  auto channel = app.channel(handler, window);
  if (!channel) return fail_text(channel.error());
  // Shared by all calls in the process: if a first call takes two shortcuts they get 1 and 2, and
  // the next call starts at 3. A refused shortcut still uses up its id.
  static std::atomic<std::uint64_t> next_id{1};
  for (const auto& s : list) {
    const std::uint64_t id = next_id++;
    // The callback runs after this call has returned, so it holds its own copies of the channel,
    // the shortcut text and the id.
    auto st = shortcuts(app).register_shortcut(s, [ch = *channel, s, id](platform::ShortcutState state) {
      ch->send(Json{{"shortcut", s}, {"id", id}, {"state", state == platform::ShortcutState::pressed ? "Pressed" : "Released"}});
    });
    if (!st) return st;
  }
  return {};
}

Status notify(shell::App& app, const Json& options) {
  platform::Notification n;
  if (options.is_string()) {
    n.title = options.get<std::string>();
  } else if (options.is_object()) {
    // A key with a value of another type reads as missing, so {"title": 5} ends up with the
    // product name as title.
    auto text = [&](const char* key) {
      auto it = options.find(key);
      return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // An explicit null counts as no schedule and lets the notification through.
    if (auto s = options.find("schedule"); s != options.end() && !s->is_null()) {
      return fail_text("scheduled notifications are not supported: show it when it is due");
    }
    n.title = text("title");
    n.body = text("body");
    n.icon = text("icon");
  } else {
    return fail_text("invalid notification: expected an object with a title");
  }
  if (n.title.empty()) n.title = app.config().product_name;
  auto id = platform_of(app).notifications->show(n);
  if (!id) return fail_text(id.error());
  // Recorded only after show succeeded, because the id comes from the desktop; the title kept is
  // the one displayed, fallback included.
  if (auto records = app.state<NotificationRecords>()) records->shown(*id, Json{{"title", n.title}, {"body", n.body}});
  return {};
}

void NotificationRecords::shown(std::uint32_t id, Json texts) {
  std::lock_guard lk(mu_);
  // An id that comes back replaces its old record and moves to the newest end, so each id appears
  // once and the front stays the oldest.
  std::erase_if(shown_, [&](const auto& s) { return s.first == id; });
  shown_.emplace_back(id, std::move(texts));
  // The desktop keeps few; the oldest records go first.
  if (shown_.size() > 256) shown_.erase(shown_.begin());
}

// The answer follows the order in which notifications were shown, not that of `open`: with 3, 5, 8
// recorded and {8, 3, 9} open it lists 3, then 8. Ids without a record are left out.
Json NotificationRecords::active(const std::vector<std::uint32_t>& open) const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& [id, texts] : shown_) {
    if (std::ranges::find(open, id) == open.end()) continue;
    Json n = texts;
    n["id"] = id;
    out.push_back(std::move(n));
  }
  return out;
}

void NotificationRecords::set_channel(Json channel) {
  std::lock_guard lk(mu_);
  // Read before `channel` is moved into the list. value() throws unless `channel` is an object,
  // and that happens before the list changes. A missing id compares as null, so at most one
  // channel without an id is kept.
  const Json id = channel.value("id", Json());
  std::erase_if(channels_, [&](const Json& c) { return c.value("id", Json()) == id; });
  channels_.push_back(std::move(channel));
}

void NotificationRecords::delete_channel(const std::string& id) {
  std::lock_guard lk(mu_);
  // Compares as JSON strings, so a channel declared with the number 1 is not matched by "1"; an
  // unknown id changes nothing.
  std::erase_if(channels_, [&](const Json& c) { return c.value("id", Json()) == Json(id); });
}

Json NotificationRecords::channels() const {
  std::lock_guard lk(mu_);
  return Json(channels_);
}

void NotificationRecords::set_action_types(Json types) {
  std::lock_guard lk(mu_);
  action_types_ = std::move(types);
}

Status notify_batch(shell::App& app, const Json& list) {
  if (!list.is_array()) return fail_text("invalid notifications: expected a list");
  for (const auto& n : list) {
    // Notifications shown before the failing one stay on the desktop.
    if (auto st = notify(app, n); !st) return st;
  }
  return {};
}

Json notifications_active(shell::App& app) {
  auto records = app.state<NotificationRecords>();
  // Without records the answer is an empty list and the desktop is not asked.
  return records ? records->active(platform_of(app).notifications->open()) : Json::array();
}

// Works through the list in order, so entries ahead of a bad id are already closed when the
// failure is returned. The records stay untouched: active() filters by what is open.
Status notifications_remove_active(shell::App& app, const Json& list) {
  if (!list.is_array()) return fail_text("invalid notifications: expected a list");
  for (const auto& n : list) {
    const Json& id = n.is_object() ? n.value("id", Json()) : n;
    // The range is checked before the cast, which would otherwise turn 4294967296 into 0 and close
    // another notification. An object without "id" yields null and is refused here too.
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX) return fail_text("invalid notification id");
    if (auto st = platform_of(app).notifications->close(static_cast<std::uint32_t>(id.get<std::uint64_t>())); !st) return st;
  }
  return {};
}

namespace {

// Accepts any JSON value: null or a list reads like an object without the key, so callers need not
// check their options first.
std::string text_of(const Json& o, const char* key) {
  auto it = o.is_object() ? o.find(key) : o.end();
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the text "true" or the number 1 gives false.
bool flag_of(const Json& o, const char* key) {
  auto it = o.is_object() ? o.find(key) : o.end();
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

platform::FileDialogOptions dialog_options(const Json& o) {
  platform::FileDialogOptions d;
  d.title = text_of(o, "title");
  d.default_path = text_of(o, "defaultPath");
  d.directory = flag_of(o, "directory");
  d.multiple = flag_of(o, "multiple");
  if (auto f = o.is_object() ? o.find("filters") : o.end(); f != o.end() && f->is_array()) {
    for (const auto& filter : *f) {
      platform::FileFilter ff;
      ff.name = text_of(filter, "name");
      if (auto e = filter.is_object() ? filter.find("extensions") : filter.end(); e != filter.end() && e->is_array()) {
        for (const auto& ext : *e) {
          if (ext.is_string()) ff.extensions.push_back(ext.get<std::string>());
        }
      }
      // A filter left without a usable extension is dropped, whatever its name.
      if (!ff.extensions.empty()) d.filters.push_back(std::move(ff));
    }
  }
  return d;
}

}  // namespace

// The service's answer has two layers: the outer one tells failure from success, the inner one is
// empty when the user cancelled. The parsed options are kept because "multiple" also decides the
// shape of the answer.
Result<Json> dialog_open(shell::App& app, const Json& options) {
  const auto o = dialog_options(options);
  auto r = platform_of(app).file_dialogs->open(o);
  if (!r) return fail_text(r.error());
  if (!*r) return Json(nullptr);
  if (o.multiple) return Json(**r);
  return Json((**r).front());
}

Result<Json> dialog_save(shell::App& app, const Json& options) {
  auto r = platform_of(app).file_dialogs->save(dialog_options(options));
  if (!r) return fail_text(r.error());
  return *r ? Json(**r) : Json(nullptr);
}

Status dialog_message(shell::App& app, const std::string& message, const Json& options) {
  const std::string kind = text_of(options, "kind");
  // An absent or unknown kind shows as info.
  auto k = kind == "error" ? platform::DialogKind::error
           : kind == "warning" ? platform::DialogKind::warning
                               : platform::DialogKind::info;
  std::string title = text_of(options, "title");
  if (title.empty()) title = app.config().product_name;
  auto r = platform_of(app).file_dialogs->message(title, message, k, platform::DialogButtons::ok);
  if (!r) return fail_text(r.error());
  return {};
}

}  // namespace orbitane::app
