/*
 * Binds the name of each page-callable command to its thread, its permission sets, its arguments
 * and the function that answers it. A call is looked up by name; its row names the arguments to
 * decode and the pool to run on, and the body fetches services and settings from the application's
 * shared states before handing over to the engines, desktop, kite, kb, sessions, uia or gateway
 * code. The table is constant data, so assertions after it check its size, order and set
 * membership while compiling. The functions at the end read the same table, so permissions and
 * dispatch cannot disagree about which commands exist.
 */
#include "app/catalogue.hpp"

#include <algorithm>
#include <memory>

#include "app/builtin_commands.hpp"
#include "app/command_rows.hpp"
#include "app/desktop_plugins.hpp"
#include "app/setup.hpp"
#include "app/file_association.hpp"
#include "context/authority.hpp"
#include "engines/directml.hpp"
#include "engines/engine_settings.hpp"
#include "engines/extension_installer.hpp"
#include "desktop/app_icon.hpp"
#include "desktop/applications.hpp"
#include "desktop/browser_scrape.hpp"
#include "desktop/ocr.hpp"
#include "desktop/processes.hpp"
#include "desktop/shell_probes.hpp"
#include "desktop/skill_ops.hpp"
#include "desktop/system_stats.hpp"
#include "desktop/capture.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/input.hpp"
#include "desktop/window_control.hpp"
#include "engines/managed_engine_state.hpp"
#include "engines/model_download.hpp"
#include "engines/model_files.hpp"
#include "engines/python_runtime.hpp"
#include "engines/server_install.hpp"
#include "engines/server_lifecycle.hpp"
#include "engines/model_providers.hpp"
#include "gateway/probes.hpp"
#include "kb/commands.hpp"
#include "kb/install_command.hpp"
#include "kb/state.hpp"
#include "kite/applet_windows.hpp"
#include "kite/packages.hpp"
#include "kite/page_updates.hpp"
#include "kite/shortcuts.hpp"
#include "platform/platform.hpp"
#include "sessions/commands.hpp"
#include "sessions/dir_watcher.hpp"
#include "sessions/file_download.hpp"
#include "sessions/http_proxy.hpp"
#include "sessions/rendered_html.hpp"
#include "sessions/user_state.hpp"
#include "uia/browser_url.hpp"
#include "uia/commands.hpp"
#include "uia/context_record.hpp"
#include "uia/picker.hpp"

namespace orbitane::app {
namespace {

using namespace rows;
using Ctx = CommandContext;
using context::PermissionSet;

// These masks are the optional fourth argument of a row and add a set to it. A row that names none
// still belongs to internal_app, as the assertion further down that counts 122 rows in that set
// requires.
constexpr context::SetMask kOnboarding = static_cast<context::SetMask>(PermissionSet::onboarding);
constexpr context::SetMask kApplet = static_cast<context::SetMask>(PermissionSet::applet);
constexpr context::SetMask kLifecycle = static_cast<context::SetMask>(PermissionSet::lifecycle);

// The engine settings registered with the application, else the built-in ones.
engines::EngineSettings engine_settings(const shell::App& a) {
  // Looked up on each call and returned by value, so a body works on its own copy for the whole of
  // its run. settings_of cannot stand in here, because the fallback is the result of defaults()
  // and not a default-constructed object.
  auto s = a.state<engines::EngineSettings>();
  return s ? *s : engines::EngineSettings::defaults();
}

// The machine's process service (the one registered with the application).
platform::Processes& processes_of(const shell::App& a) { return *a.state<platform::Platform>()->processes; }

// The folder of the running executable, where the DirectML library lives.
Result<std::filesystem::path> executable_dir(const shell::App& a) {
  // Three things can end this early: no platform or program service, an error from
  // executable_path, and a path without a folder part. The first and the last share one message,
  // while the second passes on the service's own error.
  auto platform = a.state<platform::Platform>();
  if (!platform || !platform->program) return fail_text("无法获取应用目录");
  auto exe = platform->program->executable_path();
  if (!exe) return std::unexpected(exe.error());
  // A bare name such as "orbitane" has no parent path, and parent_path() would then give an empty
  // path that file calls take as the working folder. With "/opt/orbitane/bin/app" the answer is
  // "/opt/orbitane/bin".
  if (!exe->has_parent_path()) return fail_text("无法获取应用目录");
  return exe->parent_path();
}

// A channel nobody listens to: every message is dropped.
struct DroppedChannel final : ProgressChannel {
  bool send(const Json&) override { return false; }
};

// A long job's answer when nobody listens to its progress.
Result<Json> stopped() { return Json(std::string(kStopped)); }

// cmd_watch_directory: the watch list is made on first use and lives as long as the application.
Result<Json> watch_directory(shell::App& a, const std::string& dir) {
  // The pointer is held in a local for the whole call because the watcher passed on below is
  // reached through it. A missing service is reported before any watch list is created.
  auto platform = a.state<platform::Platform>();
  if (!platform || !platform->file_watcher) return fail_text("the file watcher is not available");
  // This has to come before the lookup on the next line, which is dereferenced without a test and
  // would be null on the first watch. Later calls build a list too, but it is dropped and the
  // earlier one, with its watches, stays in use.
  a.manage(std::make_shared<sessions::WatchList>());  // keeps the first one
  return sessions::cmd_watch_directory(*platform->file_watcher, *a.state<sessions::WatchList>(), a, dir);
}

// The list is looked up and not created, so an unwatch that comes before any watch answers false
// and leaves no state behind. Once watch_directory has registered a list, both functions work on
// that same one.
Result<Json> unwatch_directory(shell::App& a, const std::string& dir) {
  auto list = a.state<sessions::WatchList>();
  if (!list) return Json(false);  // nothing was ever watched
  return sessions::cmd_unwatch_directory(*list, dir);
}

// Runs a desktop body with the platform's services and the desktop settings (the defaults unless
// some are registered).
template <class F>
auto on_desktop(shell::App& a, F&& body) -> decltype(body(std::declval<platform::Platform&>(),
                                                         std::declval<const desktop::DesktopSettings&>())) {
  // The function's return type is that of the body, so the body must return something that a
  // failure text converts to, such as a Result. A body that returns a plain value would not
  // compile here, because this early return has to fit the same type.
  auto p = a.state<platform::Platform>();
  if (!p) return fail_text(missing_state_reason("Platform"));
  auto registered = a.state<desktop::DesktopSettings>();
  // The settings are copied into a local and the body gets a reference to it. That reference ends
  // with this call, so a body must finish its work before returning; window_set_state, which
  // answers later, does its own lookup for this reason.
  const desktop::DesktopSettings settings = registered ? *registered : desktop::DesktopSettings{};
  return body(*p, settings);
}

// Runs a UI Automation body on the platform's accessibility tree and process images.
template <class F>
auto on_uia(shell::App& a, F&& body) -> decltype(body(std::declval<uia::Automation&>())) {
  // Follows the same pattern as on_desktop, including the demand that the body's return type can
  // carry a failure. The message is built from the state's name, so both helpers report a missing
  // platform in the same words.
  auto p = a.state<platform::Platform>();
  if (!p) return fail_text(missing_state_reason("Platform"));
  // The automation object is made afresh for each call and lives on this stack frame. Anything
  // built on it, such as the picker in cmd_picker_enter_mode, must be finished when the body
  // returns.
  uia::Automation automation{*p->accessibility, *p->system_info};
  return body(automation);
}

// A command's settings: the ones registered for the application, else the defaults.
template <class S>
S settings_of(const shell::App& a) {
  // Works for settings types that can be both copied and default-constructed. The answer is a
  // temporary when used directly as an argument, so it lasts until the called function returns and
  // must not be kept by reference after that.
  auto s = a.state<S>();
  return s ? *s : S{};
}

// Where the package and shortcut commands put their files: the places registered with the
// application (tests), else those of this session.
kite::Places kite_places(const shell::App& a) {
  // When nothing is registered, current() is asked again on each command, and the answer is not
  // stored. Registering a Places state is therefore enough to redirect the package and shortcut
  // commands that go through this helper.
  auto p = a.state<kite::Places>();
  return p ? *p : kite::Places::current();
}

// The outcome of executable_path is put into the Program without being tested here, unlike in
// executable_dir. The shortcut functions that receive it are the ones that meet a failure.
kite::Program kite_program(shell::App& a) { return {platform_of(a).program->executable_path()}; }

// The calling window as the package commands see it: a mini-app window is confined to what the
// record of mini-app windows says it was opened for.
kite::Caller kite_caller(Ctx& c) {
  // The record must be registered before it is dereferenced on the next line, or the first package
  // command of a run would find nothing there. The label of the calling window is the key, so the
  // confinement depends on which window sent the call and not on anything in its arguments.
  c.app.manage(std::make_shared<kite::AppletWindows>());  // keeps the first one
  return kite::Caller::of(*c.app.state<kite::AppletWindows>(), c.window_label);
}

// newAssets: a list of NewAsset, each an object or a [name, path] pair.
struct NewAssetsArg {
  // A view, not a copy: the rows are constant data and pass string literals, which live as long as
  // the program. A key built at run time would not outlast its row.
  std::string_view key;
  using value_type = std::vector<kite::NewAsset>;
  // The kind decides how the assertions below class the argument: records is neither app nor
  // state, so a row with this argument counts as one that reads the payload. The type is only a
  // label here; the decoding is done by decode.
  constexpr ArgSpec spec() const { return {.key = key, .kind = ArgKind::records, .type = "NewAsset"}; }
  // Runs before the body and turns the payload's value into a vector, or into one error text that
  // names the command and the key. The first bad entry ends it, so a body receives the complete
  // list or is not given one at all.
  static Result<value_type> decode(const ArgSpec& a, CommandContext& ctx) {
    auto v = payload_value(ctx, a);
    if (!v) return std::unexpected(std::move(v.error()));
    // Two steps in one: the first star opens the Result, the second follows the pointer inside it.
    // The list is therefore read in place in the payload and not copied.
    const Json& list = **v;
    // A single object is refused here as well and is not taken as a list of one. An empty list
    // passes, gives an empty vector and lets the command go on without new assets.
    if (!list.is_array()) return std::unexpected(invalid_args_text(ctx.command, a.key, type_mismatch(list, "a sequence")));
    value_type out;
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto r = kite::NewAsset::from_json(list[i]);
      // The index counts from zero. With three entries of which the last is malformed, the first
      // two are read, the text ends in "at index 2", and the two assets already collected are
      // discarded with the vector.
      if (!r) return std::unexpected(invalid_args_text(ctx.command, a.key, fmt::format("{} at index {}", r.error(), i)));
      out.push_back(std::move(*r));
    }
    return out;
  }
};
// Gives rows the same notation as text("...") or int32("..."). It is constexpr because the whole
// table is built while compiling.
constexpr NewAssetsArg new_assets(std::string_view key) { return {key}; }

// One row per command, by name. A shared state whose type is not built yet is named with
// pending_state("Type"); wiring a body replaces it with state<Type> and adds .body(...).
constexpr CommandSpec kCatalogue[] = {
    cmd("cancel_engine_install", Runs::task, 7, kOnboarding).body([](Ctx&) { return engines::cancel_engine_install(); }),
    cmd("cancel_model_download", Runs::task, 7).args(text("modelId")).body([](Ctx&, std::string id) {
      // The model id is all that links this call to a download: download_model takes the same
      // modelId key, and nothing of the application is handed over here.
      return engines::cancel_model_download(id);
    }),
    cmd("cancel_python_install", Runs::task, 7, kOnboarding).body([](Ctx&) { return engines::cancel_python_install(); }),
    cmd("check_desktop_shortcut_exists", Runs::task, 8).args(text("flowName")).body([](Ctx& c, std::string name) {
      return kite::check_desktop_shortcut_exists(kite_places(c.app), name);
    }),
    cmd("check_directml", Runs::task, 7, kOnboarding).body([](Ctx& c) -> Result<OrderedJson> {
      // The lambda states its return type because its two returns differ: one is an unexpected
      // error, the other the engine's answer. Without it the compiler could not deduce a common
      // type.
      auto dir = executable_dir(c.app);
      if (!dir) return std::unexpected(dir.error());
      return engines::check_directml(*dir);
    }),
    cmd("check_engine_installed", Runs::task, 7, kOnboarding).body([](Ctx& c) {
      return engines::check_engine_installed(engine_settings(c.app));
    }),
    // One stat: short work, never queued behind the blocking pool.
    cmd("check_path_exists", Runs::task, 6).args(text("path")).pool(Pool::tasks).body([](Ctx&, std::string path) {
      return sessions::check_path_exists(path);
    }),
    cmd("cmd_clipboard_read_text", Runs::task, 4).body([](Ctx& c) {
      return on_desktop(c.app, [](auto& p, auto& s) {
        // The text is wrapped in a Result by hand because on_desktop needs a return type that can
        // also carry its missing-platform failure. The function called here answers with the text
        // itself.
        return Result<std::string>(desktop::cmd_clipboard_read_text(*p.clipboard, s));
      });
    }),
    cmd("cmd_clipboard_write_text", Runs::task, 4).args(text("text")).body([](Ctx& c, std::string t) {
      // Capturing t by reference is sound because on_desktop calls the lambda before it returns.
      // The same holds for the other bodies that capture their arguments this way, and it would
      // stop holding if the helper ever queued the work.
      return on_desktop(c.app, [&](auto& p, auto& s) { return desktop::cmd_clipboard_write_text(*p.clipboard, s, t); });
    }),
    cmd("cmd_disable_aero_shake", Runs::on_loop, 1)
        .args(app, text("label"))
        .body([](Ctx&, shell::App& a, std::string label) { return cmd_disable_aero_shake(a, label); }),
    cmd("cmd_focus_window_by_title", Runs::task, 4).args(text("windowTitle")).body([](Ctx& c, std::string title) {
      return on_desktop(c.app, [&](auto& p, auto&) { return desktop::cmd_focus_window_by_title(p, title); });
    }),
    cmd("cmd_get_browser_url", Runs::task, 5)
        .args(text("windowTitle"), optional(text("processName")))
        .body([](Ctx& c, std::string title, std::optional<std::string> process) {
          return on_uia(c.app, [&](auto& a) { return uia::cmd_get_browser_url(a, title, process); });
        }),
    cmd("cmd_keyboard_type_text", Runs::task, 4).args(text("text")).body([](Ctx& c, std::string t) {
      return on_desktop(c.app, [&](auto& p, auto&) { return desktop::cmd_keyboard_type_text(*p.input, t); });
    }),
    cmd("cmd_mouse_click", Runs::task, 4).args(text("button")).body([](Ctx& c, std::string b) {
      return on_desktop(c.app, [&](auto& p, auto&) { return desktop::cmd_mouse_click(*p.input, b); });
    }),
    cmd("cmd_mouse_move_absolute", Runs::task, 4)
        .args(int32("x"), int32("y"), int32("screenWidth"), int32("screenHeight"))
        .body([](Ctx& c, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t) {
          // Just x and y reach the input service. The screen width and height are decoded with
          // them, as the row's argument list asks, but they go no further, so the position is not
          // scaled by them.
          return on_desktop(c.app, [&](auto& p, auto&) { return desktop::cmd_mouse_move_absolute(*p.input, x, y); });
        }),
    cmd("cmd_picker_enter_mode", Runs::task, 5).pool(Pool::long_jobs).body([](Ctx& c) {  // waits on a person
      // Everything the picker needs is created inside this lambda, since the automation object
      // belongs to on_uia and ends with it. The long_jobs pool keeps the wait for a person off the
      // threads that serve shorter commands.
      return on_uia(c.app, [&](auto& a) {
        auto& p = platform_of(c.app);
        // The clock is given the runtime's cancel token, so the wait can notice that the runtime
        // is being stopped even if nobody picks anything. It is declared before the picker that
        // uses it and is therefore destroyed after it.
        uia::SteadyPickerClock clock(c.app.runtime().cancel_token());
        // The members are given by position: the automation, the screen and window services, the
        // function that turns a picked element into its description, and the clock. That function
        // is passed in, so the picker itself does not name parse_element_info.
        uia::Picker picker{a, *p.picker_screen, *p.windows,
                           [](uia::Automation& a, const platform::Element& e) -> Result<uia::UiaElementInfo> {
                             return uia::parse_element_info(a, e);
                           },
                           clock};
        return uia::cmd_picker_enter_mode(picker);
      });
    }),
    cmd("cmd_quit_app", Runs::on_loop, 1, kLifecycle).args(app).body([](Ctx&, shell::App& a) {
      return cmd_quit_app(a);
    }),
    cmd("cmd_show_system_modal", Runs::task, 4)
        .args(text("title"), text("message"), text("level"))
        .pool(Pool::long_jobs)  // waits on a person
        .body([](Ctx& c, std::string title, std::string message, std::string level) {
          return desktop::cmd_show_system_modal(*platform_of(c.app).message_box, title, message, level);
        }),
    cmd("cmd_uia_dump_desktop", Runs::task, 5).body([](Ctx& c) {
      return on_uia(c.app, [](auto& a) { return uia::cmd_uia_dump_desktop(a); });
    }),
    cmd("cmd_uia_get_window_outline", Runs::task, 5)
        .args(text("windowTitle"), optional(int32("maxDepth")))
        .body([](Ctx& c, std::string title, std::optional<std::int32_t> depth) {
          // A missing maxDepth is passed on as an empty optional, which leaves the default depth
          // to the outline function. The table does not repeat that number.
          return on_uia(c.app, [&](auto& a) { return uia::cmd_uia_get_window_outline(a, title, depth); });
        }),
    cmd("cmd_uia_get_window_tree", Runs::task, 5).args(text("windowTitle")).body([](Ctx& c, std::string title) {
      return on_uia(c.app, [&](auto& a) { return uia::cmd_uia_get_window_tree(a, title); });
    }),
    cmd("cmd_uia_invoke_element", Runs::task, 5).args(text("automationId")).body([](Ctx& c, std::string id) {
      return on_uia(c.app, [&](auto& a) { return uia::cmd_uia_invoke_element(a, id); });
    }),
    cmd("cmd_unwatch_directory", Runs::task, 6).args(app, text("dirPath")).body([](Ctx&, shell::App& a, std::string dir) {
      return unwatch_directory(a, dir);
    }),
    cmd("cmd_watch_directory", Runs::task, 6).args(app, text("dirPath")).body([](Ctx&, shell::App& a, std::string dir) {
      return watch_directory(a, dir);
    }),
    cmd("create_applet_shortcut", Runs::task, 8)
        .args(app, text("htmlPath"), text("appName"))
        .body([](Ctx&, shell::App& a, std::string html, std::string name) {
          // The page supplies the html path and the name. The program to start and the icon come
          // from the application itself, the icon from its configured resource folder.
          return kite::create_applet_shortcut(kite_places(a), kite_program(a), *platform_of(a).desktop_entries, html,
                                              name, kite_icon_resource(a.config().resource_dir));
        }),
    cmd("create_desktop_kite_app", Runs::task, 8, kApplet)
        .args(app, state<kb::KnowledgeBaseState>, text("configJson"), optional(text("htmlContent")), text("appName"),
              optional(text("projectId")), optional(text("customRoot")), optional(text("assetsDir")))
        .body([](Ctx& c, shell::App& a, kb::KnowledgeBaseState& kb, std::string config, std::optional<std::string> html,
                 std::string name, std::optional<std::string> project, std::optional<std::string> root,
                 std::optional<std::string> assets) {
          // The braces fill the request by position, in the order config, html, name, project,
          // root, assets. Four of the six are optional strings, so two of those swapped would
          // still compile and send a value to the wrong place.
          return kite::create_desktop_kite_app(
              kite_places(a), kb, kite_caller(c),
              {std::move(config), std::move(html), std::move(name), std::move(project), std::move(root), std::move(assets)});
        }),
    cmd("create_desktop_shortcut", Runs::task, 8)
        .args(text("flowId"), text("flowName"), optional(text("iconPath")))
        .body([](Ctx& c, std::string id, std::string name, std::optional<std::string> icon) {
          return kite::create_desktop_shortcut(kite_places(c.app), kite_program(c.app),
                                               *platform_of(c.app).desktop_entries, id, name, icon);
        }),
    cmd("delete_chat_dir", Runs::task, 6)
        .args(app, text("sessionId"), boolean("isProject"), optional(text("customRoot")))
        .body([](Ctx&, shell::App&, std::string id, bool is_project, std::optional<std::string> root) {
          // The parameters after the context follow the row's argument list one for one and in its
          // order. An argument the body has no use for, here the application, still takes its
          // place as a parameter without a name.
          return sessions::delete_chat_dir(id, is_project, root);
        }),
    cmd("delete_chat_file", Runs::task, 6).args(text("path")).body([](Ctx&, std::string path) {
      return sessions::delete_chat_file(path);
    }),
    cmd("delete_local_model", Runs::task, 7)
        .args(text("modelId"), optional(text("dataRoot")), state<engines::ManagedEngineState>)
        .body([](Ctx& c, std::string id, std::optional<std::string> root, engines::ManagedEngineState& engine) {
          return engines::delete_local_model(engine_settings(c.app), engine, id, root);
        }),
    cmd("delete_loft_dir", Runs::task, 6)
        .args(app, text("sessionId"), optional(text("customRoot")))
        .body([](Ctx&, shell::App&, std::string id, std::optional<std::string> root) {
          return sessions::delete_loft_dir(id, root);
        }),
    cmd("delete_project_folder", Runs::task, 6)
        .args(app, optional(text("customRoot")), text("projectFolderName"))
        .body([](Ctx&, shell::App&, std::optional<std::string> root, std::string name) {
          return sessions::delete_project_folder(root, name);
        }),
    cmd("delete_resource", Runs::task, 6).args(text("filePath")).body([](Ctx&, std::string path) {
      return sessions::delete_resource(path);
    }),
    // The native side of the desktop skills (one row, many ops: desktop/skill_ops.hpp).
    cmd("desktop_skill_op", Runs::task, 4)
        .args(text("op"), optional(any_json("args")), optional(uint32("deadlineMs")))
        .body([](Ctx& c, std::string op, std::optional<Json> args, std::optional<std::uint32_t> deadline_ms) {
          // The environment borrows the platform and the cancel token by pointer and is itself a
          // local, so it is valid just for the duration of this call. The places are read anew
          // from the environment for each operation.
          desktop::SkillOpEnv env;
          env.platform = &platform_of(c.app);
          env.places = desktop::SkillOpPlaces::from_environment();
          env.cancel = &c.app.runtime().cancel_token();
          // Without deadlineMs both deadline fields keep the values the environment starts with. A
          // deadline of 0 is not the same as a missing one: it sets both fields, and the point in
          // time has then been reached by the time the operation starts.
          if (deadline_ms) {
            env.deadline_ms = *deadline_ms;
            // The steady clock is used so that a change of the system time neither shortens nor
            // extends the limit. With deadlineMs 1500 the operation has until 1.5 seconds after
            // this line; time the call spent waiting for a thread is not counted.
            env.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*deadline_ms);
          }
          // Missing args become a null value and not an empty object, so an operation can tell "no
          // arguments" from "{}".
          return desktop::desktop_skill_op(env, op, args ? *args : Json());
        }),
    cmd("download_model", Runs::task, 7)
        .args(text("modelId"), text("downloadUrl"), text("filename"), optional(text("dataRoot")), optional(text("sha256")),
              on_progress)
        .pool(Pool::long_jobs)
        .body([](Ctx& c, std::string id, std::string url, std::string file, std::optional<std::string> root,
                 std::optional<std::string> sha256, ProgressChannelPtr progress) {
          // Without a channel the download is not started and the answer is the fixed stopped
          // text, not an error. Both returns of this lambda must have the type Result<Json>,
          // because the return type is deduced.
          if (!progress) return stopped();
          return engines::download_model(engine_settings(c.app), id, url, file, root, sha256, *progress);
        }),
    cmd("fetch_rendered_html", Runs::task, 6)
        .args(text("url"), optional(uint64("timeoutSecs")))
        .pool(Pool::long_jobs)
        .body([](Ctx& c, std::string url, std::optional<std::uint64_t> timeout) {
          // The render settings are a temporary that lasts until the call returns, which is enough
          // because the page is fetched before this body ends. A missing timeout goes on as an
          // empty optional.
          return sessions::fetch_rendered_html(processes_of(c.app), url, timeout,
                                               settings_of<sessions::RenderSettings>(c.app));
        }),
    cmd("fs_crud_delete", Runs::task, 6).args(text("path")).body([](Ctx&, std::string path) {
      return sessions::fs_crud_delete(path);
    }),
    cmd("fs_crud_read", Runs::task, 6).args(text("path")).body([](Ctx&, std::string path) {
      return sessions::fs_crud_read(path);
    }),
    cmd("fs_crud_write", Runs::task, 6).args(text("path"), text("content")).body([](Ctx&, std::string path,
                                                                                     std::string content) {
      return sessions::fs_crud_write(path, content);
    }),
    cmd("fs_download_file", Runs::task, 6)
        .args(app, text("id"), text("url"), text("targetPath"), optional(boolean("mediaOnly")),
              optional(boolean("publicOnly")))
        .pool(Pool::long_jobs)
        .body([](Ctx&, shell::App& a, std::string id, std::string url, std::string target,
                 std::optional<bool> media_only, std::optional<bool> public_only) {
          // A missing mediaOnly or publicOnly counts as false, so the page has to send true to
          // turn either on. The cancel token goes along by address, which lets a long transfer
          // notice that the runtime is being stopped.
          return sessions::fs_download_file(a, id, url, target, settings_of<sessions::DownloadSettings>(a),
                                            &a.runtime().cancel_token(), media_only.value_or(false),
                                            public_only.value_or(false));
        }),
    cmd("fs_exists", Runs::task, 6).args(text("path")).body([](Ctx&, std::string path) {
      return sessions::fs_exists(path);
    }),
    cmd("fs_search", Runs::task, 6)
        .args(text("directory"), optional(text("pattern")), optional(uint64("maxDepth")))
        .body([](Ctx&, std::string dir, std::optional<std::string> pattern, std::optional<std::uint64_t> depth) {
          return sessions::fs_search(dir, pattern, depth);
        }),
    cmd("get_app_icon", Runs::task, 4)
        .args(app, text("filePath"), optional(text("customRoot")), optional(text("projectFolderName")),
              optional(text("outputDir")))
        .body([](Ctx&, shell::App& a, std::string file, std::optional<std::string> root,
                 std::optional<std::string> project, std::optional<std::string> out) {
          // The request is filled by position as file, root, project, output folder. The last
          // three are all optional strings, so their order here must be kept in step with the
          // struct; the compiler would not notice an exchange.
          return desktop::get_app_icon(*platform_of(a).file_icons, a.app_data_dir(),
                                       {std::move(file), std::move(root), std::move(project), std::move(out)});
        }),
    cmd("get_chat_kb_dir", Runs::task, 6)
        .args(app, text("sessionId"), boolean("isProject"), optional(text("customRoot")))
        .body([](Ctx&, shell::App&, std::string id, bool is_project, std::optional<std::string> root) {
          return sessions::get_chat_kb_dir(id, is_project, root);
        }),
    cmd("get_dir_size", Runs::task, 6).args(text("path")).body([](Ctx&, std::string path) {
      return sessions::get_dir_size(path);
    }),
    cmd("get_engine_status", Runs::task, 7, kOnboarding)
        .args(state<engines::ManagedEngineState>)
        .body([](Ctx& c, engines::ManagedEngineState& engine) {
          return engines::get_engine_status(engine_settings(c.app), engine);
        }),
    cmd("get_explorer_selection", Runs::task, 4).body([](Ctx&) { return desktop::get_explorer_selection(); }),
    cmd("get_system_stats", Runs::task, 4).args(state<desktop::SystemStatsState>).body([](Ctx&, desktop::SystemStatsState& s) {
      return desktop::get_system_stats(s);
    }),
    cmd("greet", Runs::on_loop, 1).args(text("name")).body([](Ctx&, std::string name) { return greet(name); }),
    cmd("import_embedded_resource", Runs::task, 6)
        .args(app, text("contentBase64"), text("fileName"), optional(text("customRoot")), text("resourceType"),
              optional(text("projectFolderName")))
        .body([](Ctx&, shell::App&, std::string content, std::string name, std::optional<std::string> root,
                 std::string type, std::optional<std::string> project) {
          return sessions::import_embedded_resource(content, name, root, type, project);
        }),
    cmd("import_resource", Runs::task, 6)
        .args(app, text("sourcePath"), optional(text("customRoot")), text("resourceType"),
              optional(text("projectFolderName")))
        .body([](Ctx&, shell::App&, std::string source, std::optional<std::string> root, std::string type,
                 std::optional<std::string> project) { return sessions::import_resource(source, root, type, project); }),
    cmd("init_chat_dir", Runs::task, 6)
        .args(app, text("sessionId"), boolean("isProject"), optional(text("customRoot")))
        .pool(Pool::tasks)
        .answers_later([](Ctx&, Reply reply, shell::App& a, std::string id, bool is_project,
                          std::optional<std::string> root) {
          // This body merely starts the work and returns, which is why it may run on the short
          // tasks pool. The strings and the reply are moved into the call because the body's own
          // parameters are gone by the time the answer is sent.
          sessions::init_chat_dir(a.runtime(), std::move(id), is_project, std::move(root), std::move(reply));
        }),
    cmd("init_loft_dir", Runs::task, 6)
        .args(app, text("sessionId"), optional(text("customRoot")))
        .pool(Pool::tasks)
        .answers_later([](Ctx&, Reply reply, shell::App& a, std::string id, std::optional<std::string> root) {
          // As in init_chat_dir, ownership of the strings and of the reply goes with the call, and
          // the answer arrives through the reply and not as a return value.
          sessions::init_loft_dir(a.runtime(), std::move(id), std::move(root), std::move(reply));
        }),
    cmd("input_hold_key", Runs::task, 4)
        .args(text("keyName"), text("action"))
        .body([](Ctx& c, std::string key, std::string action) {
          return on_desktop(c.app, [&](auto& p, auto&) { return desktop::input_hold_key(*p.input, key, action); });
        }),
    cmd("input_key_tap", Runs::task, 4).args(text("keyName")).body([](Ctx& c, std::string key) {
      return on_desktop(c.app, [&](auto& p, auto&) { return desktop::input_key_tap(*p.input, key); });
    }),
    cmd("input_mouse_click", Runs::task, 4).args(text("button")).body([](Ctx& c, std::string b) {
      return on_desktop(c.app, [&](auto& p, auto&) { return desktop::input_mouse_click(*p.input, b); });
    }),
    cmd("input_mouse_double_click", Runs::task, 4).args(text("button")).body([](Ctx& c, std::string b) {
      return on_desktop(c.app, [&](auto& p, auto& s) { return desktop::input_mouse_double_click(*p.input, s, b); });
    }),
    cmd("input_mouse_move", Runs::task, 4).args(int32("x"), int32("y")).body([](Ctx& c, std::int32_t x, std::int32_t y) {
      return on_desktop(c.app, [&](auto& p, auto&) { return desktop::input_mouse_move(*p.input, x, y); });
    }),
    cmd("input_mouse_scroll", Runs::task, 4)
        .args(text("direction"), int32("amount"))
        .body([](Ctx& c, std::string direction, std::int32_t amount) {
          return on_desktop(c.app,
                            [&](auto& p, auto&) { return desktop::input_mouse_scroll(*p.input, direction, amount); });
        }),
    cmd("input_paste", Runs::task, 4).args(text("text")).body([](Ctx& c, std::string t) {
      return on_desktop(c.app, [&](auto& p, auto& s) { return desktop::input_paste(*p.clipboard, *p.input, s, t); });
    }),
    cmd("input_shortcut", Runs::task, 4)
        .args(texts("modifiers"), text("key"))
        .body([](Ctx& c, std::vector<std::string> mods, std::string key) {
          return on_desktop(c.app, [&](auto& p, auto&) { return desktop::input_shortcut(*p.input, mods, key); });
        }),
    cmd("input_type", Runs::task, 4).args(text("text")).body([](Ctx& c, std::string t) {
      return on_desktop(c.app, [&](auto& p, auto&) { return desktop::input_type(*p.input, t); });
    }),
    cmd("install_directml", Runs::task, 7, kOnboarding).args(on_progress).pool(Pool::long_jobs).body(
        [](Ctx& c, ProgressChannelPtr progress) -> Result<Json> {
          // The folder is settled before anything is fetched, so a program path that cannot be
          // found ends the command with nothing installed.
          auto dir = executable_dir(c.app);
          if (!dir) return std::unexpected(dir.error());
          // The install runs to its end even when nobody listens.
          DroppedChannel quiet;
          return engines::install_directml(engine_settings(c.app), *dir, progress ? *progress : quiet);
        }),
    cmd("install_engine", Runs::task, 7, kOnboarding)
        .args(app, optional(boolean("forceClean")), optional(texts("urls")), optional(text("sha256")), on_progress)
        .pool(Pool::long_jobs)
        .body([](Ctx&, shell::App& a, std::optional<bool> force, std::optional<std::vector<std::string>> urls,
                 std::optional<std::string> sha256, ProgressChannelPtr progress) {
          // Unlike install_directml, this install does not begin when there is no channel: it
          // answers the stopped text at once. The later call can therefore dereference the channel
          // without a further test.
          if (!progress) return stopped();
          return engines::install_engine_body(engine_settings(a), force, urls, sha256, *progress);
        }),
    cmd("install_plugin_command", Runs::task, 7, kOnboarding)
        .args(app, text("id"), text("version"), text("url"), text("hash"))
        .pool(Pool::long_jobs)
        .body([](Ctx&, shell::App& a, std::string id, std::string version, std::string url, std::string hash) {
          // The hash is a required argument here, whereas the engine and Python installs take
          // their sha256 as optional.
          return engines::install_plugin_command(engine_settings(a), id, version, url, hash);
        }),
    cmd("install_python_engine", Runs::task, 7, kOnboarding)
        .args(app, optional(texts("urls")), optional(text("sha256")), on_progress)
        .pool(Pool::long_jobs)
        .body([](Ctx&, shell::App& a, std::optional<std::vector<std::string>> urls, std::optional<std::string> sha256,
                 ProgressChannelPtr progress) {
          if (!progress) return stopped();
          // This install is handed the machine's process service, which install_engine is not. The
          // channel has been tested above, so the reference is valid for the whole run.
          return engines::install_python_engine_body(engine_settings(a), processes_of(a), urls, sha256, *progress);
        }),
    cmd("list_local_models", Runs::task, 7).args(optional(text("dataRoot"))).body(
        [](Ctx& c, std::optional<std::string> root) { return engines::list_local_models(engine_settings(c.app), root); }),
    cmd("open_local_application", Runs::task, 4)
        .args(text("path"), optional(texts("args")))
        .body([](Ctx& c, std::string path, std::optional<std::vector<std::string>> args) {
          return desktop::open_local_application(*platform_of(c.app).launcher, path, args);
        }),
    cmd("perform_ocr", Runs::task, 4)
        .args(state<desktop::ProcessManager>, text("imagePath"))
        .pool(Pool::tasks)
        .answers_later([](Ctx& c, Reply reply, desktop::ProcessManager&, std::string path) {
          // The process manager is passed as the pointer that the application gives, not as the
          // reference the row already decoded, and the OCR engine as a shared pointer. The reply
          // may be sent after this body has returned, so the work needs handles of its own and not
          // references to the body's arguments.
          desktop::perform_ocr(path, c.app.state<desktop::ProcessManager>(), platform_of(c.app).system_ocr,
                               c.app.runtime(), std::move(reply));
        }),
    cmd("perform_ocr_structured", Runs::task, 4)
        .args(state<desktop::ProcessManager>, text("imagePath"))
        .pool(Pool::tasks)
        .answers_later([](Ctx& c, Reply reply, desktop::ProcessManager&, std::string path) {
          desktop::perform_ocr_structured(path, c.app.state<desktop::ProcessManager>(), platform_of(c.app).system_ocr,
                                          c.app.runtime(), std::move(reply));
        }),
    cmd("persist_chat_file", Runs::task, 6)
        .args(app, text("sessionId"), boolean("isProject"), text("sourcePath"), optional(text("customRoot")))
        .body([](Ctx&, shell::App&, std::string id, bool is_project, std::string source,
                 std::optional<std::string> root) { return sessions::persist_chat_file(id, is_project, source, root); }),
    cmd("persist_loft_file", Runs::task, 6)
        .args(app, text("sessionId"), text("sourcePath"), optional(text("customRoot")))
        .body([](Ctx&, shell::App&, std::string id, std::string source, std::optional<std::string> root) {
          return sessions::persist_loft_file(id, source, root);
        }),
    cmd("ping_screen", Runs::on_loop, 1).body([](Ctx&) { return ping_screen(); }),
    cmd("plugin_kb_backfill_project", Runs::task, 2)
        .args(app, state<kb::KnowledgeBaseState>, text("projectId"), text("projectDir"))
        .body([](Ctx&, shell::App& a, kb::KnowledgeBaseState& s, std::string project, std::string dir) {
          return kb::plugin_kb_backfill_project(a.runtime(), a, s, project, dir);
        }),
    cmd("plugin_kb_delete_by_path", Runs::task, 2)
        .args(state<kb::KnowledgeBaseState>, text("projectId"), text("dbPath"), text("filePath"))
        .body([](Ctx&, kb::KnowledgeBaseState& s, std::string project, std::string db, std::string file) {
          return kb::plugin_kb_delete_by_path(s, project, db, file);
        }),
    cmd("plugin_kb_delete_by_project", Runs::task, 2)
        .args(state<kb::KnowledgeBaseState>, text("projectId"), text("dbPath"))
        .body([](Ctx&, kb::KnowledgeBaseState& s, std::string project, std::string db) {
          return kb::plugin_kb_delete_by_project(s, project, db);
        }),
    cmd("plugin_kb_get_status", Runs::task, 2, kOnboarding)
        .args(state<kb::KnowledgeBaseState>, text("projectId"))
        .body([](Ctx&, kb::KnowledgeBaseState& s, std::string project) { return kb::plugin_kb_get_status(s, project); }),
    cmd("plugin_kb_ingest_file", Runs::task, 2).args(app, text("path")).body([](Ctx&, shell::App&, std::string path) {
      return kb::plugin_kb_ingest_file(path);
    }),
    cmd("plugin_kb_ingest_text", Runs::task, 2)
        .args(app, text("content"), text("sourcePath"), text("filename"))
        .body([](Ctx&, shell::App&, std::string content, std::string source, std::string name) {
          return kb::plugin_kb_ingest_text(content, source, name);
        }),
    cmd("plugin_kb_init", Runs::task, 2, kOnboarding).args(text("dbPath")).body([](Ctx&, std::string db) {
      return kb::plugin_kb_init(db);
    }),
    cmd("plugin_kb_init_model", Runs::task, 2, kOnboarding)
        .args(state<kb::KnowledgeBaseState>, text("projectId"), text("modelName"))
        .pool(Pool::long_jobs)
        .body([](Ctx&, kb::KnowledgeBaseState& s, std::string project, std::string model) {
          return kb::plugin_kb_init_model(s, project, model);
        }),
    cmd("plugin_kb_init_project", Runs::task, 2, kOnboarding)
        .args(state<kb::KnowledgeBaseState>, text("projectId"), text("kbDir"))
        .body([](Ctx&, kb::KnowledgeBaseState& s, std::string project, std::string dir) {
          return kb::plugin_kb_init_project(s, project, dir);
        }),
    cmd("plugin_kb_install_rag_engine", Runs::task, 2, kOnboarding)
        .args(app, text("url"), optional(text("sha256")), on_progress)
        .pool(Pool::long_jobs)
        .body([](Ctx&, shell::App&, std::string url, std::optional<std::string> sha256, ProgressChannelPtr progress) {
          // The channel is passed on as a pointer, even when it is null, and the install function
          // decides what a missing listener means. In the engine and Python installs that decision
          // is made in the row.
          return kb::plugin_kb_install_rag_engine(url, progress, sha256);
        }),
    cmd("plugin_kb_query", Runs::task, 2)
        .args(state<kb::KnowledgeBaseState>, text("query"), uint64("topK"), text("projectId"))
        .body([](Ctx&, kb::KnowledgeBaseState& s, std::string query, std::uint64_t top_k, std::string project) {
          return kb::plugin_kb_query(s, query, top_k, project);
        }),
    cmd("plugin_kb_save_knowledge_batch", Runs::task, 2)
        .args(app, state<kb::KnowledgeBaseState>, text("projectId"), records_of<kb::DocumentChunk>("chunks"),
              records_of<kb::GraphNode>("nodes"), records_of<kb::GraphEdge>("edges"))
        .body([](Ctx&, shell::App&, kb::KnowledgeBaseState& s, std::string project,
                 std::vector<kb::DocumentChunk> chunks, std::vector<kb::GraphNode> nodes,
                 std::vector<kb::GraphEdge> edges) {
          // The three lists arrive already decoded into their record types, so the body handles no
          // JSON. They go to the store together, in the order chunks, nodes, edges.
          return kb::plugin_kb_save_knowledge_batch(s, project, chunks, nodes, edges);
        }),
    cmd("plugin_kb_search_hybrid", Runs::task, 2)
        .args(app, state<kb::KnowledgeBaseState>, text("projectId"), text("dbPath"), text("query"))
        .body([](Ctx&, shell::App&, kb::KnowledgeBaseState& s, std::string project, std::string db,
                 std::string query) { return kb::plugin_kb_search_hybrid(s, project, db, query); }),
    cmd("plugin_kb_set_mirror", Runs::task, 2, kOnboarding)
        .args(state<kb::KnowledgeBaseState>, text("url"))
        .body([](Ctx&, kb::KnowledgeBaseState& s, std::string url) { return kb::plugin_kb_set_mirror(s, url); }),
    cmd("plugin_kb_test_embedding", Runs::task, 2)
        .args(state<kb::KnowledgeBaseState>, text("testText"))
        .body([](Ctx&, kb::KnowledgeBaseState& s, std::string t) { return kb::plugin_kb_test_embedding(s, t); }),
    cmd("plugin_model_get_cached_official", Runs::task, 7)
        .args(state<engines::OfficialModelCache>)
        .body([](Ctx&, engines::OfficialModelCache& c) { return engines::plugin_model_get_cached_official(c); }),
    cmd("plugin_model_get_providers", Runs::task, 7)
        .args(state<engines::ModelProvidersState>)
        .body([](Ctx&, engines::ModelProvidersState& s) { return engines::plugin_model_get_providers(s); }),
    cmd("plugin_model_update_providers", Runs::task, 7)
        .args(app, state<engines::ModelProvidersState>, any_json("providers"), text("activeProviderId"))
        .body([](Ctx&, shell::App& a, engines::ModelProvidersState& s, Json providers, std::string active) {
          // The HTTP plug-in admits the saved providers' addresses, and only while they are saved.
          if (auto auth = a.state<context::Authority>()) auth->provider_urls().set_saved(providers);
          // This has to come after set_saved, since it moves the providers away and the authority
          // above still needs to read them. When no authority is registered that step is skipped
          // and the saved providers are updated all the same.
          return engines::plugin_model_update_providers(s, a, std::move(providers), std::move(active));
        }),
    cmd("plugin_user_clear_state", Runs::task, 6)
        .args(app, state<sessions::UserInfoState>)
        .body([](Ctx&, shell::App& a, sessions::UserInfoState& s) { return sessions::plugin_user_clear_state(s, a); }),
    cmd("plugin_user_get_state", Runs::task, 6).args(state<sessions::UserInfoState>).body(
        [](Ctx&, sessions::UserInfoState& s) { return sessions::plugin_user_get_state(s); }),
    cmd("plugin_user_update_state", Runs::task, 6)
        .args(app, state<sessions::UserInfoState>, any_json("userInfo"))
        .body([](Ctx&, shell::App& a, sessions::UserInfoState& s, Json info) {
          return sessions::plugin_user_update_state(s, a, info);
        }),
    cmd("powershell_available", Runs::task, 4).body([](Ctx&) { return Json(desktop::powershell_available()); }),
    cmd("probe_llama_health", Runs::task, 3).args(optional(uint16("port"))).pool(Pool::long_jobs).body(
        [](Ctx&, std::optional<std::uint16_t> port) { return gateway::probe_llama_health(port); }),
    cmd("probe_url", Runs::task, 3).args(text("url")).pool(Pool::long_jobs).body([](Ctx&, std::string url) {
      return gateway::probe_url(url);
    }),
    cmd("process_kill", Runs::task, 4).args(uint32("pid")).body([](Ctx& c, std::uint32_t pid) {
      return desktop::process_kill(*platform_of(c.app).system_info, pid);
    }),
    cmd("process_list", Runs::task, 4).body([](Ctx& c) { return desktop::process_list(*platform_of(c.app).system_info); }),
    cmd("process_status", Runs::task, 4).args(text("name")).body([](Ctx& c, std::string name) {
      return desktop::process_status(*platform_of(c.app).system_info, name);
    }),
    cmd("proxy_http_get", Runs::task, 6)
        .args(text("url"), text_map("headers"), optional(boolean("publicOnly")))
        .pool(Pool::long_jobs)
        .body([](Ctx& c, std::string url, std::map<std::string, std::string> headers,
                 std::optional<bool> public_only) {
          // Of the three proxy commands this is the one with a publicOnly flag, and a missing flag
          // counts as false. The settings are looked up on each request, so a newly registered
          // value applies from the next call on.
          return sessions::proxy_http_get(url, headers, settings_of<sessions::ProxySettings>(c.app),
                                          &c.app.runtime().cancel_token(), public_only.value_or(false));
        }),
    cmd("proxy_http_post", Runs::task, 6)
        .args(text("url"), text_map("headers"), text("body"))
        .pool(Pool::long_jobs)
        .body([](Ctx& c, std::string url, std::map<std::string, std::string> headers, std::string body) {
          // The request body may be large and is not needed here again, so it is moved and not
          // copied.
          return sessions::proxy_http_post(url, headers, std::move(body), settings_of<sessions::ProxySettings>(c.app),
                                           &c.app.runtime().cancel_token());
        }),
    cmd("proxy_http_post_multipart", Runs::task, 6)
        .args(text("url"), text_map("headers"), text_pairs("fields"))
        .pool(Pool::long_jobs)
        .body([](Ctx& c, std::string url, std::map<std::string, std::string> headers,
                 std::vector<std::pair<std::string, std::string>> fields) {
          // The fields are a list of pairs and not a map, so they keep the order the page sent and
          // a name may occur more than once. The headers are a map, where one name holds one
          // value.
          return sessions::proxy_http_post_multipart(url, headers, fields, settings_of<sessions::ProxySettings>(c.app),
                                                     &c.app.runtime().cancel_token());
        }),
    cmd("remove_desktop_shortcut", Runs::task, 8).args(text("flowName")).body([](Ctx& c, std::string name) {
      return kite::remove_desktop_shortcut(kite_places(c.app), name);
    }),
    cmd("resolve_file_path", Runs::task, 6).args(text("path")).body([](Ctx&, std::string path) {
      return sessions::resolve_file_path(path);
    }),
    cmd("run_powershell", Runs::task, 4)
        .args(text("script"))
        .pool(Pool::long_jobs)  // a script may run for minutes
        .body([](Ctx& c, std::string script) {
          // Only the timeout is taken from the registered settings. Without any, it is read from a
          // default-constructed object, so the default is written in one place, the struct itself.
          auto settings = c.app.state<desktop::ScriptSettings>();
          return desktop::run_powershell(*platform_of(c.app).processes, script,
                                         settings ? settings->timeout : desktop::ScriptSettings{}.timeout);
        }),
    cmd("save_theme_to_file", Runs::on_loop, 1)
        .args(text("filename"), text("content"))
        .body([](Ctx& c, std::string filename, std::string content) {
          // The page chooses the file name but not the folder, which comes from the registered
          // settings or their default. The name is checked in save_theme_to_file.
          return save_theme_to_file(theme_dir_of(c.app), filename, content);
        }),
    cmd("scrape_webpage", Runs::task, 4)
        .args(text("url"), text("script"), boolean("enableOcrFallback"))
        .pool(Pool::long_jobs)  // waits on a browser and on the page's servers
        .body([](Ctx& c, std::string url, std::string script, bool ocr_fallback) {
          // The OCR engine is handed over whether or not the fallback was asked for; the flag goes
          // along as a value and the scraper decides by it. The cancel token lets the wait on a
          // browser end when the runtime is stopped.
          auto& p = platform_of(c.app);
          auto settings = c.app.state<desktop::BrowserSettings>();
          return desktop::browser_scrape(*p.processes, *p.system_ocr, settings ? *settings : desktop::BrowserSettings{},
                                         url, script, ocr_fallback, &c.app.runtime().cancel_token());
        }),
    cmd("search_chat_messages", Runs::task, 6).args(text("dbPath"), text("query")).body(
        [](Ctx&, std::string db, std::string query) { return sessions::search_chat_messages(db, query); }),
    cmd("set_active_plugin_version", Runs::task, 7, kOnboarding)
        .args(app, text("id"), text("version"))
        .body([](Ctx&, shell::App& a, std::string id, std::string version) {
          return engines::set_active_plugin_version(engine_settings(a), id, version);
        }),
    cmd("start_engine", Runs::task, 7)
        .args(state<engines::ManagedEngineState>, text("modelId"), optional(uint16("port")),
              optional(uint32("ctxSize")), optional(text("dataRoot")))
        .body([](Ctx& c, engines::ManagedEngineState& engine, std::string id, std::optional<std::uint16_t> port,
                 std::optional<std::uint32_t> ctx, std::optional<std::string> root) {
          // A missing port, context size or data root stays an empty optional up to this call, so
          // the engine code chooses the defaults. The table would otherwise be a second place to
          // keep them.
          return engines::start_engine(engine_settings(c.app), processes_of(c.app), engine, id, port, ctx, root);
        }),
    cmd("stop_engine", Runs::task, 7).args(state<engines::ManagedEngineState>).body(
        [](Ctx&, engines::ManagedEngineState& engine) { return engines::stop_engine(engine); }),
    cmd("take_region_screenshot", Runs::task, 4)
        .args(app, int32("x"), int32("y"), uint32("width"), uint32("height"), optional(text("flowId")))
        .body([](Ctx&, shell::App& a, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                 std::optional<std::string> flow) {
          // The position is signed and the size is not. A monitor to the left of the primary one
          // has negative coordinates, so x may be -1920, while a negative width cannot get past
          // the decoding into an unsigned number.
          return on_desktop(a, [&](auto& p, auto& s) { return desktop::take_region_screenshot(p, s, x, y, w, h, flow); });
        }),
    cmd("take_screenshot", Runs::task, 4)
        .args(app, optional(text("appName")), optional(text("flowId")), optional(uint64("monitorIndex")))
        .body([](Ctx&, shell::App& a, std::optional<std::string> name, std::optional<std::string> flow,
                 std::optional<std::uint64_t> index) {
          return on_desktop(a, [&](auto& p, auto& s) { return desktop::take_screenshot(p, s, name, flow, index); });
        }),
    cmd("unpack_kite_app", Runs::task, 8, kApplet)
        .args(app, state<kb::KnowledgeBaseState>, text("path"), optional(text("customRoot")))
        .body([](Ctx& c, shell::App& a, kb::KnowledgeBaseState& kb, std::string path, std::optional<std::string> root) {
          // This has to run before the record is dereferenced in the call below, where the first
          // unpack of a run would otherwise find none. The record is shared by later unpacks for
          // as long as the application keeps it.
          a.manage(std::make_shared<kite::UnpackFolders>());  // keeps the first one
          return kite::unpack_kite_package(kite_places(a), settings_of<kite::PackageSettings>(a),
                                           *a.state<kite::UnpackFolders>(), kb, kite_caller(c), path, root);
        }),
    cmd("update_kite_app_content", Runs::task, 8, kApplet)
        .args(text("kitePath"), text("updatedHtml"), new_assets("newAssets"))
        .body([](Ctx& c, std::string path, std::string html, std::vector<kite::NewAsset> assets) {
          return kite::update_kite_app_content(kite_caller(c), path, html, assets);
        }),
    cmd("verify_api_key", Runs::task, 3).args(text("baseUrl"), text("apiKey")).pool(Pool::long_jobs).body(
        [](Ctx&, std::string base_url, std::string key) { return gateway::verify_api_key(base_url, key); }),
    cmd("verify_ocr_installation", Runs::task, 3, kOnboarding).args(app).body([](Ctx&, shell::App& a) -> Result<Json> {
      // The helper setup chose (a downloaded one, else the one shipped beside the program), and
      // the tesseract data it reads with: without any language data it recognises nothing.
      std::filesystem::path base = a.app_data_dir();
      // The process manager is looked up here and not declared as an argument of the row, because
      // this check must also answer when none is registered. In that case the helper is located
      // from the data folder, with "." standing in for an empty one.
      auto manager = a.state<desktop::ProcessManager>();
      auto helper = gateway::verify_ocr_installation(manager ? manager->plugin_path() : locate_ocr_helper(base.empty() ? "." : base));
      // An error, or any answer other than true, is returned just as it came. The language check
      // below is reached only with a helper that was found, so a false from there means that the
      // helper exists but has neither language.
      if (!helper || *helper != Json(true)) return helper;
      auto p = a.state<platform::Platform>();
      // The type is written out because the two sides of the choice, a shared pointer and nullptr,
      // should end as one shared pointer. Holding a share also keeps the engine alive during the
      // two questions below.
      std::shared_ptr<platform::SystemOcr> ocr = p ? p->system_ocr : nullptr;
      // One of the two languages is enough: with English data alone the answer is true, with
      // neither it is false. Without a platform or an engine the pointer is null, the languages
      // are not asked for, and the answer is false as well.
      return Json(ocr && (ocr->is_language_supported("zh-CN") || ocr->is_language_supported("en-US")));
    }),
    cmd("verify_python_installation", Runs::task, 7, kOnboarding).args(app).body([](Ctx&, shell::App& a) {
      return engines::verify_python(engine_settings(a), processes_of(a));
    }),
    cmd("window_set_state", Runs::task, 4)
        .args(optional(text("title")), optional(text("className")), text("action"))
        .pool(Pool::tasks)
        .answers_later([](Ctx& c, Reply reply, std::optional<std::string> title, std::optional<std::string> klass,
                          std::string action) {
          // Looked up by hand because on_desktop lends its settings for the length of the body,
          // while this work goes on afterwards. The pointer and a copy of the settings are
          // therefore given away to it below.
          auto p = c.app.state<platform::Platform>();
          // In a body that answers later, a failure has to go through the reply as well; returning
          // without calling it would leave the caller waiting.
          if (!p) return reply(fail_text(missing_state_reason("Platform")));
          auto settings = c.app.state<desktop::DesktopSettings>();
          // Everything the later step needs is moved or copied into the call: the platform
          // pointer, the settings, the two optional window names and the action. Nothing in it
          // refers to this body's locals.
          desktop::window_set_state_later(c.app.runtime(), std::move(p), settings ? *settings : desktop::DesktopSettings{},
                                          std::move(title), std::move(klass), std::move(action),
                                          [reply](Result<std::string> r) {
                                            // The window code answers with a text, the reply takes
                                            // JSON, so a success is wrapped here and a failure
                                            // keeps its text. The reply was copied into the
                                            // callback because the callback outlives this body.
                                            reply(r ? Result<Json>(Json(std::move(*r))) : fail_text(r.error()));
                                          });
        }),
    cmd("write_applet_html", Runs::task, 8, kApplet)
        .args(text("path"), text("content"), new_assets("newAssets"))
        .body([](Ctx& c, std::string path, std::string content, std::vector<kite::NewAsset> assets) {
          return kite::write_applet_html(kite_caller(c), path, content, assets);
        }),
    cmd("write_files_to_clipboard", Runs::task, 4).args(texts("paths")).body([](Ctx& c, std::vector<std::string> paths) {
      return on_desktop(c.app,
                        [&](auto& p, auto& s) { return desktop::write_files_to_clipboard(*p.clipboard, s, paths); });
    }),
};

// ---------------------------------------------------------------- what the table must hold

constexpr std::size_t count_if(auto pred) {
  // Walks the whole table for each question. It is constexpr so that the assertions below can call
  // it, and the cost falls on the compiler and not on the running program.
  std::size_t n = 0;
  for (const auto& c : kCatalogue) n += pred(c) ? 1 : 0;
  return n;
}

constexpr std::size_t in_set(PermissionSet s) {
  // A row can be in several sets and is counted in each of them, so the counts are not shares of a
  // whole: 122, 18, 4 and 1 add up to 145 for 122 rows.
  return count_if([s](const CommandSpec& c) { return context::contains(c.sets, s); });
}

constexpr std::size_t taking_state(std::string_view type) {
  // The type is compared as text, in the short form the rows carry, without a namespace. A
  // misspelt name would match nothing and count 0, which the assertions turn into a failed build.
  // A row counts once even if it named the state twice.
  return count_if([type](const CommandSpec& c) {
    return std::ranges::any_of(c.arguments(),
                               [type](const ArgSpec& a) { return a.kind == ArgKind::state && a.type == type; });
  });
}

constexpr bool taking(ArgKind kind, const CommandSpec& c) {
  return std::ranges::any_of(c.arguments(), [kind](const ArgSpec& a) { return a.kind == kind; });
}

constexpr bool reads_payload(const CommandSpec& c) {
  // The application and shared states come from the process itself; any other kind comes from the
  // message. A progress channel counts as payload here, so install_directml, whose one argument is
  // a channel, is a row that reads the payload.
  return std::ranges::any_of(c.arguments(),
                             [](const ArgSpec& a) { return a.kind != ArgKind::app && a.kind != ArgKind::state; });
}

constexpr bool names_unique_and_sorted() {
  // Comparing neighbours is enough, since the order carries over from one pair to the next. The
  // strict comparison also catches a repeated name, because equal names are not less than each
  // other. A name that begins another comes first: "perform_ocr" stands before
  // "perform_ocr_structured".
  for (std::size_t i = 1; i < std::size(kCatalogue); ++i) {
    if (!(kCatalogue[i - 1].name < kCatalogue[i].name)) return false;
  }
  return true;
}

// Adding or removing a command means changing this number and the internal_app count below,
// besides any other count the row falls under. A row lost in a merge therefore stops the build.
static_assert(std::size(kCatalogue) == 122);
static_assert(names_unique_and_sorted(), "rows are kept in byte order of their names, each name once");
// These five are the aero-shake switch, the exit request, the two fixed replies and the theme
// write. A body on the event loop holds up the loop while it runs, so longer work belongs in a
// task row.
static_assert(count_if([](const CommandSpec& c) { return c.runs == Runs::on_loop; }) == 5);
// Equal to the size of the table: no command lies outside this set. The narrower sets below are
// additions to it and do not take a command away from it.
static_assert(in_set(PermissionSet::internal_app) == 122);
static_assert(in_set(PermissionSet::onboarding) == 18);
static_assert(in_set(PermissionSet::applet) == 4);
static_assert(in_set(PermissionSet::lifecycle) == 1);
static_assert(taking_state("KnowledgeBaseState") == 13);
static_assert(taking_state("ManagedEngineState") == 4);
static_assert(taking_state("UserInfoState") == 3);
static_assert(taking_state("ModelProvidersState") == 2);
static_assert(taking_state("ProcessManager") == 2);
static_assert(taking_state("SystemStatsState") == 1);
static_assert(taking_state("OfficialModelCache") == 1);
// The seven counts above add up to 26 as well: 13 + 4 + 3 + 2 + 2 + 1 + 1. So no row takes two of
// these states, and none takes a state that is missing from the list; a new state type has to be
// added to both.
static_assert(count_if([](const CommandSpec& c) { return taking(ArgKind::state, c); }) == 26);
static_assert(count_if([](const CommandSpec& c) { return taking(ArgKind::channel, c); }) == 5);
// These are the 11 rows without arguments, counted again on the next line, and 10 whose arguments
// are just the application or a state, such as stop_engine and cmd_quit_app.
static_assert(count_if([](const CommandSpec& c) { return !reads_payload(c); }) == 21);
static_assert(count_if([](const CommandSpec& c) { return c.arg_count == 0; }) == 11);
// The bounds are met exactly: "greet" has 5 characters and "plugin_model_get_cached_official" has
// 32. A shorter or longer name needs the bounds changed along with it.
static_assert(std::ranges::all_of(kCatalogue,
                                  [](const CommandSpec& c) { return c.name.size() >= 5 && c.name.size() <= 32; }));

}  // namespace

// The view covers constant data that lives as long as the program, so callers may keep it. The
// rows come in the order of their names.
std::span<const CommandSpec> catalogue() { return kCatalogue; }

// The index is built on the first call and kept until the program ends. The language makes that
// first construction happen once even when several threads arrive together, so no explicit set-up
// call is needed.
const CommandIndex& catalogue_index() {
  static const CommandIndex index(kCatalogue);
  return index;
}

const CommandSpec* find_command(std::string_view name) noexcept { return catalogue_index().find(name); }

// A name that is not in the table gives the empty mask and so belongs to no permission set. An
// unknown command is thereby treated as one that nobody was granted, without a separate error.
context::SetMask sets_of(std::string_view name) noexcept {
  const CommandSpec* c = find_command(name);
  return c ? c->sets : context::kNoSets;
}

// Gives the authority its own list of names with their sets, taken from the same rows that
// dispatch uses. A set changed in a row therefore reaches the permission side without a second
// edit.
std::vector<context::AppCommand> app_commands() {
  std::vector<context::AppCommand> out;
  for (const auto& c : kCatalogue) out.push_back({c.name, c.sets});
  return out;
}

// The names are views of the table's constant text, so they stay valid after the vector is gone.
// They come in table order; for the lifecycle set the list holds just "cmd_quit_app".
std::vector<std::string_view> commands_in(PermissionSet set) {
  std::vector<std::string_view> out;
  for (const auto& c : kCatalogue) {
    if (context::contains(c.sets, set)) out.push_back(c.name);
  }
  return out;
}

// Finds rows that have a name and arguments but nothing to answer with yet. Such a row can still
// be found by name and counts in its permission sets, so being listed in the table does not by
// itself mean that a command works.
std::vector<std::string_view> unimplemented_commands() {
  std::vector<std::string_view> out;
  for (const auto& c : kCatalogue) {
    if (!c.has_body) out.push_back(c.name);
  }
  return out;
}

}  // namespace orbitane::app
