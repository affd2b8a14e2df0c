/*
 * Binds the keys of the plug-in commands to the functions that answer them and sets up states
 * those functions share. A row gives a key, where it runs, its arguments if it takes some, and a
 * body that hands states, decoded arguments and often the calling window's label to the plug-in
 * code. On first use the rows are merged with the desktop plug-ins' rows and sorted; the
 * catalogue, the index and the list of unimplemented keys all rest on that one table.
 * manage_plugin_states registers the listeners, resources, databases and links that rows request,
 * so it has to run before such commands are served.
 */
#include "app/plugin_catalogue.hpp"

#include "app/desktop_plugins.hpp"
#include "app/menu_plugin.hpp"
#include "app/tray_plugin.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "app/account_service.hpp"
#include "app/command_rows.hpp"
#include "app/plugins/credentials_plugin.hpp"
#include "app/plugins/current_links.hpp"
#include "app/plugins/events.hpp"
#include "app/plugins/fs_plugin.hpp"
#include "app/plugins/http_plugin.hpp"
#include "app/plugins/image_plugin.hpp"
#include "app/plugins/shell_plugin.hpp"
#include "app/plugins/page_log.hpp"
#include "app/plugins/path_plugin.hpp"
#include "app/plugins/sql_plugin.hpp"
#include "context/authority.hpp"
#include "context/permissions.hpp"
#include "gateway/chat_server.hpp"
#include "kite/applet_windows.hpp"
#include "platform/platform.hpp"

namespace orbitane::app {
namespace {

using namespace rows;
using Ctx = CommandContext;
namespace pl = plugins;

// The gateway whose key the HTTP plug-in adds for the application's windows: none while it does
// not serve, and none for a mini-app window.
std::optional<pl::OwnGateway> own_gateway(const shell::App& a, std::string_view window) {
  // Decided from the label before the gateway is looked at, so a mini-app's request gets no key
  // even while the gateway is serving.
  if (kite::is_applet_window(window)) return std::nullopt;
  auto gw = a.state<gateway::Gateway>();
  if (!gw) return std::nullopt;
  // Asked again for each fetch, so a gateway that has started, stopped or changed its port since
  // the last request is seen as it is now.
  auto port = gw->port();
  if (!port) return std::nullopt;
  return pl::OwnGateway{*port, gw->key()};
}

// The folders the path plug-in names, as this application has them.
pl::BaseFolders base_folders(const shell::App& a) {
  // A folder whose source is not available keeps its default value; the function itself does not
  // fail.
  pl::BaseFolders f;
  f.identifier = a.config().identifier;
  f.app_data = a.app_data_dir();
  f.app_log = a.log_dir();
  // Taken from the authority's own path variables, so the path plug-in and the permission rules
  // mean the same temporary folder.
  if (auto authority = a.state<context::Authority>()) f.temp = authority->path_vars().temp;
  if (auto platform = a.state<platform::Platform>(); platform && platform->program) {
    // The field is the folder that holds the program, not the program: /opt/x/app gives /opt/x. A
    // path without a parent leaves it unset.
    if (auto exe = platform->program->executable_path(); exe && exe->has_parent_path()) f.executable = exe->parent_path();
  }
  return f;
}

// Gathers what the path-based file commands are judged by: the application's authority, the scopes
// of this very call, and the base folders, worked out anew each time.
pl::FsCall fs_call(const Ctx& c, const context::Authority& authority) {
  return pl::FsCall{authority, c.scopes, base_folders(c.app)};
}

// Moves the options out of the caller's argument, so it may be used once per call. Options left
// out read as an empty object, which lets the plug-in functions look up keys without a null case.
Json options_of(std::optional<Json>& o) { return o ? std::move(*o) : Json::object(); }

using Auth = context::Authority;
using Opt = std::optional<Json>;

// Null and an empty list stay apart: no value from get() answers null, while a list answers as an
// array even when nothing is in it.
Json links_answer(const pl::CurrentLinks& links) {
  auto urls = links.get();
  return urls ? Json(*urls) : Json(nullptr);
}

// How this program was installed: "appimage" when it runs from one, "deb" when a Debian package
// holds its executable, none otherwise (a build of the sources).
Json bundle_type(const shell::App& a) {
  // The AppImage runtime sets this variable to the image's path. An empty value counts as not set,
  // and the answer comes before the slower look through package lists.
  if (const char* image = std::getenv("APPIMAGE"); image && *image) return "appimage";
  auto platform = a.state<platform::Platform>();
  if (!platform || !platform->program) return nullptr;
  auto exe = platform->program->executable_path();
  if (!exe) return nullptr;
  // dpkg keeps one list per installed package with a path on each line. Both configured names are
  // tried, since the package may be installed under either.
  for (const std::string& name : {a.config().package.package_name, a.config().package.name}) {
    // An empty name would look for a file called just ".list", and a slash would lead to another
    // folder; such names are passed over.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    // A package that is not installed has no list: the stream fails to open, the loop below reads
    // no line, and the next name is tried.
    std::ifstream list("/var/lib/dpkg/info/" + name + ".list");
    for (std::string line; std::getline(list, line);) {
      // The whole line has to equal the executable's path, so a program started from a build
      // folder is not taken for the installed one even when the package is present.
      if (line == exe->string()) return "deb";
    }
  }
  return nullptr;
}

// One row per key, by key.
constexpr CommandSpec kPluginRows[] = {
    cmd("plugin:app|account_service", Runs::on_loop, 9).args(state<AccountService>).body(
        [](Ctx&, AccountService& s) { return s.base; }),
    cmd("plugin:app|bundle_type", Runs::task, 9).args(app).body([](Ctx&, shell::App& a) { return bundle_type(a); }),
    // Waits for the gateway's start: a page asking early gets the port once it is known.
    cmd("plugin:app|gateway_address", Runs::task, 9).args(state<gateway::Gateway>).body([](Ctx&, gateway::Gateway& gw) {
      // Can block for up to ten seconds, which is why this row runs as a task: on the loop it
      // would hold up the other work there. A gateway still without a port after that answers
      // null.
      auto port = gw.wait_port(std::chrono::seconds(10));
      return port ? Json(fmt::format("http://127.0.0.1:{}", *port)) : Json(nullptr);
    }),
    cmd("plugin:app|identifier", Runs::on_loop, 9).args(app).body([](Ctx&, shell::App& a) { return a.config().identifier; }),
    cmd("plugin:app|name", Runs::on_loop, 9).args(app).body([](Ctx&, shell::App& a) { return a.config().product_name; }),
    // The application-wide events a page may listen for (a phone's back button and the like) do
    // not happen on this desktop: a listener is taken and never called.
    cmd("plugin:app|register_listener", Runs::on_loop, 9).args(text("event"), any_json("handler")).body(
        [](Ctx&, std::string, Json) { return Json(nullptr); }),
    cmd("plugin:app|remove_listener", Runs::on_loop, 9).args(text("event"), uint64("channelId")).body(
        [](Ctx&, std::string, std::uint64_t) { return Json(nullptr); }),
    cmd("plugin:app|shell_version", Runs::on_loop, 9).body([](Ctx&) { return std::string(ORBITANE_VERSION); }),
    cmd("plugin:app|supports_multiple_windows", Runs::on_loop, 9).body([](Ctx&) { return true; }),
    cmd("plugin:app|version", Runs::on_loop, 9).args(app).body([](Ctx&, shell::App& a) { return a.config().version; }),
    cmd("plugin:credentials|delete", Runs::task, 9).args(state<platform::Platform>, text("name")).body(
        [](Ctx&, platform::Platform& p, std::string name) { return pl::credential_delete(*p.credentials, name); }),
    cmd("plugin:credentials|get", Runs::task, 9).args(state<platform::Platform>, text("name")).body(
        [](Ctx&, platform::Platform& p, std::string name) { return pl::credential_get(*p.credentials, name); }),
    cmd("plugin:credentials|names", Runs::task, 9).args(state<platform::Platform>, text("prefix")).body(
        [](Ctx&, platform::Platform& p, std::string prefix) { return pl::credential_names(*p.credentials, prefix); }),
    cmd("plugin:credentials|set", Runs::task, 9).args(state<platform::Platform>, text("name"), text("value")).body(
        [](Ctx&, platform::Platform& p, std::string name, std::string value) {
          // The credential rows expect a platform whose credential store is set, as it is
          // dereferenced without a test. They run as tasks, so a slow store does not stop the
          // loop.
          return pl::credential_set(*p.credentials, name, value);
        }),
    cmd("plugin:deep-link|get_current", Runs::on_loop, 9).args(state<pl::CurrentLinks>).body(
        [](Ctx&, pl::CurrentLinks& links) { return links_answer(links); }),
    cmd("plugin:event|emit", Runs::on_loop, 9).args(app, text("event"), optional(any_json("payload"))).body(
        [](Ctx&, shell::App& a, std::string event, std::optional<Json> payload) {
          // A payload left out is sent as JSON null, so listeners get a payload in either case.
          return pl::emit(a, event, payload.value_or(nullptr));
        }),
    cmd("plugin:event|emit_to", Runs::on_loop, 9)
        .args(app, any_json("target"), text("event"), optional(any_json("payload")))
        .body([](Ctx&, shell::App& a, Json target, std::string event, std::optional<Json> payload) {
          // The target goes on as the page wrote it; working out which windows it names is left to
          // the events code. A missing payload becomes null, as for emit.
          return pl::emit_to(a, target, event, payload.value_or(nullptr));
        }),
    cmd("plugin:event|listen", Runs::on_loop, 9)
        .args(state<pl::EventListeners>, text("event"), optional(any_json("target")), uint64("handler"))
        .body([](Ctx& c, pl::EventListeners& l, std::string event, std::optional<Json>, std::uint64_t handler) {
          // The target is accepted but not used: the listener is filed under the calling window.
          // The close hook in manage_plugin_states asks by that same label whether a page listens
          // for close requests.
          return pl::listen(l, c.window_label, std::move(event), handler);
        }),
    cmd("plugin:event|unlisten", Runs::on_loop, 9)
        .args(state<pl::EventListeners>, text("event"), uint64("eventId"))
        .body([](Ctx& c, pl::EventListeners& l, std::string event, std::uint64_t id) {
          // The label comes from the call's context and not from the page's arguments, so a page
          // cannot name another window here.
          return pl::unlisten(l, c.window_label, event, id);
        }),
    cmd("plugin:fs|copy_file", Runs::task, 9)
        .args(state<Auth>, text("fromPath"), text("toPath"), optional(any_json("options")))
        .body([](Ctx& c, Auth& a, std::string from, std::string to, Opt o) {
          // One options object serves both paths. fs_call brings the authority and this call's
          // scopes along, as in the other rows that take a path.
          return pl::fs_copy_file(fs_call(c, a), from, to, options_of(o));
        }),
    cmd("plugin:fs|create", Runs::task, 9)
        .args(state<Auth>, state<pl::Resources>, text("path"), optional(any_json("options")))
        .body([](Ctx& c, Auth& a, pl::Resources& r, std::string path, Opt o) {
          // The answer's resource is filed under the window's label, so the page_gone hook can
          // close it if the page does not.
          return pl::fs_create(fs_call(c, a), r, c.window_label, path, options_of(o));
        }),
    cmd("plugin:fs|exists", Runs::task, 9).args(state<Auth>, text("path"), optional(any_json("options"))).body(
        [](Ctx& c, Auth& a, std::string path, Opt o) { return pl::fs_exists(fs_call(c, a), path, options_of(o)); }),
    cmd("plugin:fs|ftruncate", Runs::task, 9).args(state<pl::Resources>, uint32("rid"), uint64("len")).body(
        [](Ctx& c, pl::Resources& r, std::uint32_t rid, std::uint64_t len) { return pl::fs_ftruncate(r, c.window_label, rid, len); }),
    cmd("plugin:fs|mkdir", Runs::task, 9).args(state<Auth>, text("path"), optional(any_json("options"))).body(
        [](Ctx& c, Auth& a, std::string path, Opt o) { return pl::fs_mkdir(fs_call(c, a), path, options_of(o)); }),
    cmd("plugin:fs|open", Runs::task, 9)
        .args(state<Auth>, state<pl::Resources>, text("path"), optional(any_json("options")))
        .body([](Ctx& c, Auth& a, pl::Resources& r, std::string path, Opt o) {
          // The authority and scopes come in here, with the path. The later read, write and
          // ftruncate rows pass just a resource id and the window label, so a change to what may
          // be opened belongs on this side.
          return pl::fs_open(fs_call(c, a), r, c.window_label, path, options_of(o));
        }),
    cmd("plugin:fs|read", Runs::task, 9).args(state<pl::Resources>, uint32("rid"), uint64("len")).body(
        [](Ctx& c, pl::Resources& r, std::uint32_t rid, std::uint64_t len) { return pl::fs_read(r, c.window_label, rid, len); }),
    cmd("plugin:fs|read_dir", Runs::task, 9).args(state<Auth>, text("path"), optional(any_json("options"))).body(
        [](Ctx& c, Auth& a, std::string path, Opt o) { return pl::fs_read_dir(fs_call(c, a), path, options_of(o)); }),
    cmd("plugin:fs|read_file", Runs::task, 9).args(state<Auth>, text("path"), optional(any_json("options"))).body(
        [](Ctx& c, Auth& a, std::string path, Opt o) { return pl::fs_read_file(fs_call(c, a), path, options_of(o)); }),
    cmd("plugin:fs|read_text_file", Runs::task, 9).args(state<Auth>, text("path"), optional(any_json("options"))).body(
        [](Ctx& c, Auth& a, std::string path, Opt o) { return pl::fs_read_text_file(fs_call(c, a), path, options_of(o)); }),
    cmd("plugin:fs|read_text_file_lines", Runs::task, 9)
        .args(state<Auth>, state<pl::Resources>, text("path"), optional(any_json("options")))
        .body([](Ctx& c, Auth& a, pl::Resources& r, std::string path, Opt o) {
          // Starts a reading that the next row continues by resource id; it needs the resources as
          // well as the authority, because the open reader outlives this call.
          return pl::fs_read_text_file_lines(fs_call(c, a), r, c.window_label, path, options_of(o));
        }),
    cmd("plugin:fs|read_text_file_lines_next", Runs::task, 9).args(state<pl::Resources>, uint32("rid")).body(
        [](Ctx& c, pl::Resources& r, std::uint32_t rid) { return pl::fs_read_text_file_lines_next(r, c.window_label, rid); }),
    cmd("plugin:fs|remove", Runs::task, 9).args(state<Auth>, text("path"), optional(any_json("options"))).body(
        [](Ctx& c, Auth& a, std::string path, Opt o) { return pl::fs_remove(fs_call(c, a), path, options_of(o)); }),
    cmd("plugin:fs|rename", Runs::task, 9)
        .args(state<Auth>, text("oldPath"), text("newPath"), optional(any_json("options")))
        .body([](Ctx& c, Auth& a, std::string from, std::string to, Opt o) {
          // Like copy_file, one options object covers the old and the new path, and both go
          // through the same authority and scopes.
          return pl::fs_rename(fs_call(c, a), from, to, options_of(o));
        }),
    cmd("plugin:fs|stat", Runs::task, 9).args(state<Auth>, text("path"), optional(any_json("options"))).body(
        [](Ctx& c, Auth& a, std::string path, Opt o) { return pl::fs_stat(fs_call(c, a), path, options_of(o)); }),
    cmd("plugin:fs|truncate", Runs::task, 9)
        .args(state<Auth>, text("path"), optional(uint64("len")), optional(any_json("options")))
        .body([](Ctx& c, Auth& a, std::string path, std::optional<std::uint64_t> len, Opt o) {
          // A length left out means 0, which empties the file. The row works on a path, unlike
          // ftruncate, which takes an open file's resource id and needs a length.
          return pl::fs_truncate(fs_call(c, a), path, len.value_or(0), options_of(o));
        }),
    cmd("plugin:fs|write", Runs::task, 9).args(state<pl::Resources>, uint32("rid"), bytes("data")).body(
        [](Ctx& c, pl::Resources& r, std::uint32_t rid, std::string data) { return pl::fs_write(r, c.window_label, rid, data); }),
    cmd("plugin:fs|write_file", Runs::task, 9)
        .args(state<Auth>, text("path"), bytes("data"), optional(any_json("options")))
        .body([](Ctx& c, Auth& a, std::string path, std::string data, Opt o) {
          // The bytes travel in a std::string, which holds zero bytes as well, so binary data
          // keeps its full length.
          return pl::fs_write_file(fs_call(c, a), path, data, options_of(o));
        }),
    cmd("plugin:fs|write_text_file", Runs::task, 9)
        .args(state<Auth>, text("path"), text("data"), optional(any_json("options")))
        .body([](Ctx& c, Auth& a, std::string path, std::string data, Opt o) {
          // Text is written by the same function as bytes; the two rows differ just in how the
          // data argument is read from the call. A change to fs_write_file therefore affects both.
          return pl::fs_write_file(fs_call(c, a), path, data, options_of(o));
        }),
    cmd("plugin:http|fetch", Runs::task, 9)
        .args(app, state<Auth>, state<pl::Resources>, any_json("clientConfig"))
        .pool(Pool::tasks)
        .body([](Ctx& c, shell::App& a, Auth& auth, pl::Resources& r, Json config) {
          // The authority and scopes are passed here and not in the rows that send, read or
          // cancel, which work from the resource id. The gateway's key is chosen by the calling
          // window's label, so a mini-app window gets none.
          return pl::http_fetch(a.runtime(), auth, c.scopes, r, c.window_label, config, {}, own_gateway(a, c.window_label));
        }),
    cmd("plugin:http|fetch_cancel", Runs::task, 9).args(state<pl::Resources>, uint32("rid")).pool(Pool::tasks).body(
        [](Ctx& c, pl::Resources& r, std::uint32_t rid) { return pl::http_fetch_cancel(r, c.window_label, rid); }),
    cmd("plugin:http|fetch_cancel_body", Runs::task, 9).args(state<pl::Resources>, uint32("rid")).pool(Pool::tasks).body(
        [](Ctx& c, pl::Resources& r, std::uint32_t rid) { return pl::http_fetch_cancel_body(r, c.window_label, rid); }),
    cmd("plugin:http|fetch_read_body", Runs::task, 9)
        .args(state<pl::Resources>, uint32("rid"))
        .pool(Pool::tasks)
        .answers_later([](Ctx& c, Reply reply, pl::Resources& r, std::uint32_t rid) {
          // The reply is moved into the plug-in, which answers through it when it has something to
          // say; this body returns no result. After the move the reply must not be used here.
          pl::http_fetch_read_body(r, c.window_label, rid, std::move(reply));
        }),
    cmd("plugin:http|fetch_send", Runs::task, 9)
        .args(state<pl::Resources>, uint32("rid"))
        .pool(Pool::tasks)
        .answers_later([](Ctx& c, Reply reply, pl::Resources& r, std::uint32_t rid) {
          // Answers later in the same way as reading the body, so waiting for a server need not be
          // tied to this body's return.
          pl::http_fetch_send(r, c.window_label, rid, std::move(reply));
        }),
    cmd("plugin:image|from_bytes", Runs::task, 9).args(state<pl::Resources>, bytes("bytes")).body(
        [](Ctx& c, pl::Resources& r, std::string png) { return pl::image_from_bytes(r, c.window_label, png); }),
    cmd("plugin:image|from_path", Runs::task, 9).args(state<pl::Resources>, text("path")).body(
        [](Ctx& c, pl::Resources& r, std::string path) { return pl::image_from_path(r, c.window_label, path); }),
    cmd("plugin:image|new", Runs::task, 9)
        .args(state<pl::Resources>, bytes("rgba"), uint32("width"), uint32("height"))
        .body([](Ctx& c, pl::Resources& r, std::string rgba, std::uint32_t width, std::uint32_t height) {
          // The pixels are moved on instead of copied, as they can be large. The image is filed
          // under the calling window, and the rgba and size rows find it again by resource id and
          // the same label.
          return pl::image_new(r, c.window_label, std::move(rgba), width, height);
        }),
    cmd("plugin:image|rgba", Runs::task, 9).args(state<pl::Resources>, uint32("rid")).body(
        [](Ctx& c, pl::Resources& r, std::uint32_t rid) { return pl::image_rgba(r, c.window_label, rid); }),
    cmd("plugin:image|size", Runs::task, 9).args(state<pl::Resources>, uint32("rid")).body(
        [](Ctx& c, pl::Resources& r, std::uint32_t rid) { return pl::image_size(r, c.window_label, rid); }),
    cmd("plugin:log|log", Runs::on_loop, 9)
        .args(uint32("level"), text("message"), optional(text("location")))
        .body([](Ctx&, std::uint32_t level, std::string message, std::optional<std::string> location) {
          // Runs on the loop, unlike the file commands. The level is passed on as the page's plain
          // number and the location as none when left out, so page_log has to cope with both.
          return pl::page_log(level, message, location);
        }),
    cmd("plugin:opener|open_path", Runs::task, 9)
        .args(state<platform::Platform>, state<Auth>, text("path"), optional(text("with")))
        .body([](Ctx& c, platform::Platform& p, Auth& a, std::string path, std::optional<std::string> with) {
          // The path is passed along with the authority and the scopes of this call, so the
          // plug-in can judge it before the launcher is used. Without a "with" argument no
          // particular program is named.
          return pl::open_path(*p.launcher, a, c.scopes, path, with);
        }),
    cmd("plugin:opener|open_url", Runs::task, 9)
        .args(state<platform::Platform>, state<Auth>, text("url"), optional(text("with")))
        .body([](Ctx& c, platform::Platform& p, Auth& a, std::string url, std::optional<std::string> with) {
          // Takes the same authority and scopes as open_path, for an address instead of a path.
          return pl::open_url(*p.launcher, a, c.scopes, url, with);
        }),
    cmd("plugin:opener|reveal_item_in_dir", Runs::task, 9).args(state<platform::Platform>, text("path")).body(
        [](Ctx&, platform::Platform& p, std::string path) { return pl::reveal_item_in_dir(*p.launcher, path); }),
    cmd("plugin:path|basename", Runs::on_loop, 9).args(text("path"), optional(text("ext"))).body(
        [](Ctx&, std::string path, std::optional<std::string> ext) { return pl::basename(path, ext); }),
    cmd("plugin:path|dirname", Runs::on_loop, 9).args(text("path")).body([](Ctx&, std::string path) { return pl::dirname(path); }),
    cmd("plugin:path|extname", Runs::on_loop, 9).args(text("path")).body([](Ctx&, std::string path) { return pl::extname(path); }),
    cmd("plugin:path|is_absolute", Runs::on_loop, 9).args(text("path")).body(
        [](Ctx&, std::string path) { return pl::is_absolute(path); }),
    cmd("plugin:path|join", Runs::on_loop, 9).args(texts("paths")).body(
        [](Ctx&, std::vector<std::string> paths) { return pl::join(paths); }),
    cmd("plugin:path|normalize", Runs::on_loop, 9).args(text("path")).body(
        [](Ctx&, std::string path) { return pl::normalize(path); }),
    cmd("plugin:path|resolve", Runs::on_loop, 9).args(texts("paths")).body(
        [](Ctx&, std::vector<std::string> paths) { return pl::resolve(paths); }),
    cmd("plugin:path|resolve_directory", Runs::on_loop, 9)
        .args(app, uint32("directory"), optional(text("path")))
        .body([](Ctx&, shell::App& a, std::uint32_t directory, std::optional<std::string> path) {
          // The folders are put together for this call and not cached, so they follow the current
          // states. What the directory number selects is settled by the path plug-in.
          return pl::resolve_directory(base_folders(a), directory, path);
        }),
    cmd("plugin:resources|close", Runs::task, 9).args(state<pl::Resources>, uint32("rid")).body(
        [](Ctx& c, pl::Resources& r, std::uint32_t rid) { return r.close(c.window_label, rid); }),
    cmd("plugin:shell|execute", Runs::task, 9)
        .args(state<platform::Platform>, state<Auth>, text("program"), optional(texts("args")), optional(any_json("options")))
        .pool(Pool::long_jobs)
        .body([](Ctx& c, platform::Platform& p, Auth& a, std::string program, std::optional<std::vector<std::string>> args,
                 Opt o) { return pl::shell_execute(*p.processes, a, c.scopes, program, args.value_or(std::vector<std::string>{}), options_of(o)); }),
    cmd("plugin:sql|close", Runs::task, 9).args(state<pl::SqlDatabases>, optional(text("db"))).body(
        [](Ctx& c, pl::SqlDatabases& d, std::optional<std::string> db) { return d.close(c.window_label, db); }),
    cmd("plugin:sql|execute", Runs::task, 9)
        .args(state<pl::SqlDatabases>, text("db"), text("query"), optional(any_json("values")))
        .body([](Ctx& c, pl::SqlDatabases& d, std::string db, std::string query, Opt values) {
          // Values left out become an empty array, so a statement without parameters needs no
          // special case. The window's label goes with the database name in all four rows for
          // databases.
          return d.execute(c.window_label, db, query, values.value_or(Json::array()));
        }),
    cmd("plugin:sql|load", Runs::task, 9).args(state<pl::SqlDatabases>, text("db")).body(
        [](Ctx& c, pl::SqlDatabases& d, std::string db) { return d.load(c.window_label, db); }),
    cmd("plugin:sql|select", Runs::task, 9)
        .args(state<pl::SqlDatabases>, text("db"), text("query"), optional(any_json("values")))
        .body([](Ctx& c, pl::SqlDatabases& d, std::string db, std::string query, Opt values) {
          // Values are treated as in execute; the rows differ in what comes back, so a statement
          // that returns rows belongs here.
          return d.select(c.window_label, db, query, values.value_or(Json::array()));
        }),
};

// Strictly less, so the check fails for a repeated key as well as for one out of place. A key that
// is the start of another comes first: "plugin:fs|read" stands before "plugin:fs|read_dir".
constexpr bool keys_sorted() {
  for (std::size_t i = 1; i < std::size(kPluginRows); ++i) {
    if (!(kPluginRows[i - 1].name < kPluginRows[i].name)) return false;
  }
  return true;
}
// Checked while compiling, so a row added in the wrong place stops the build. It covers this table
// alone; the merged one is sorted when it is made.
static_assert(keys_sorted(), "rows are kept in byte order of their keys, each key once");

// This table and the desktop plug-ins' one, by key.
const std::vector<CommandSpec>& all_rows() {
  // Built on the first call, safely even if several threads arrive together, and not changed
  // afterwards. Spans and the index may therefore refer to it for the rest of the run.
  static const std::vector<CommandSpec> rows = [] {
    std::vector<CommandSpec> v(std::begin(kPluginRows), std::end(kPluginRows));
    auto desktop = desktop_plugin_rows();
    v.insert(v.end(), desktop.begin(), desktop.end());
    // Appending leaves two sorted runs one after the other, so the whole has to be sorted to mix
    // the desktop keys in among these.
    std::ranges::sort(v, {}, &CommandSpec::name);
    return v;
  }();
  return rows;
}

}  // namespace

// The span looks into the static table, so callers may keep it; nothing is copied.
std::span<const CommandSpec> plugin_catalogue() { return all_rows(); }

const CommandIndex& plugin_index() {
  // Its argument builds the table first, so the index is also destroyed before the table it was
  // made from.
  static const CommandIndex index(all_rows());
  return index;
}

// Registers the states and the page hooks that clean up after them. The links given here are what
// the deep-link row for the current links starts from.
void manage_plugin_states(shell::App& app, std::vector<std::string> links) {
  auto listeners = std::make_shared<pl::EventListeners>();
  auto resources = std::make_shared<pl::Resources>();
  app.manage(listeners);
  app.manage(resources);
  app.manage(std::make_shared<menu_plugin::Menus>());
  app.manage(std::make_shared<tray_plugin::Trays>());
  app.manage(std::make_shared<NotificationRecords>());
  // A page listening for close requests decides on them; what a page leaves open goes with it.
  std::weak_ptr<pl::EventListeners> l = listeners;
  // The hooks hold weak pointers, so they do not keep the listeners or resources alive by
  // themselves; once a state is gone they do nothing.
  std::weak_ptr<pl::Resources> r = resources;
  app.set_page_hooks({.takes_close = [l](std::string_view label) {
                        auto listeners = l.lock();
                        // With the listeners gone this answers false, so no page is taken to be
                        // handling the close request.
                        return listeners && listeners->listens(label, shell::kCloseRequestedEvent);
                      },
                      .page_gone = [l, r](std::string_view label) {
                        // Both are cleared by label: the page's listeners go first, then the
                        // files, images, menus and other resources it left open under that window.
                        if (auto listeners = l.lock()) listeners->drop(label);
                        if (auto resources = r.lock()) resources->close_window(label);
                      },
                      // A closed mini-app window's confinement goes with it: a later window of
                      // the same label starts with none.
                      .window_gone = [&app](std::string_view label) {
                        // Other windows have no confinement to clear. The application is captured
                        // by reference, so it must outlive the hooks it is given.
                        if (!kite::is_applet_window(label)) return;
                        if (auto applets = app.state<kite::AppletWindows>()) applets->closed(label);
                      }});
  // The databases get the application's data folder at construction, so that folder has to be
  // settled before this function is called.
  app.manage(std::make_shared<pl::SqlDatabases>(app.app_data_dir()));
  app.manage(std::make_shared<pl::CurrentLinks>(std::move(links)));
}

std::vector<std::string> unimplemented_plugin_keys() {
  std::vector<std::string> out;
  // Starts from the keys the permissions know and not from the table, so a command that can be
  // granted but has no answer shows up. A row without a body counts as missing too; an empty
  // result means that all of those keys are answered.
  for (auto& key : context::plugin_command_keys()) {
    const CommandSpec* row = plugin_index().find(key);
    if (!row || !row->has_body) out.push_back(std::move(key));
  }
  return out;
}

}  // namespace orbitane::app
