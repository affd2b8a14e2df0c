/*
 * Holds, as fixed tables, which commands pages may call: manifests group plug-in commands into
 * permissions, some with scopes, and capabilities grant those permissions to windows by label. The
 * two are joined only by text: "fs:scope-read" in a capability must match the owner "fs" and the
 * id "scope-read" in a manifest, so rename both together. Each table is built on first use, kept
 * in a function-local static and handed out as a span, which stays valid while the program runs.
 * Nothing here judges a call; these functions only supply the data and the refusal text.
 */
#include "context/permissions.hpp"

#include <algorithm>

namespace orbitane::context {
namespace {

// Every path on this machine: the one root stands where a drive list would.
Json all_roots() { return Json::array({{{"path", "/**"}}}); }
// "$HOME" stays literal text in these tables; no variable is replaced here. Each call builds a new
// array, so permissions that use the same helper hold separate copies.
Json home_and_roots() { return Json::array({{{"path", "$HOME/**"}}, {{"path", "/**"}}}); }
Json temp_and_roots() { return Json::array({{{"path", "$TEMP/**"}}, {{"path", "/**"}}}); }

// Where this machine keeps secrets: key and keyring folders, password and credential files, the
// environments, memory and open files of processes, and the web views' data of this application
// (their cookies and page storage).
Json secret_stores() {
  // Becomes the deny list of the fs entry in global_scope_defs, so it applies beside the wide
  // allow lists of the fs permissions rather than narrowing them one by one. A new place for
  // secrets needs an entry here only.
  Json out = Json::array();
  for (std::string_view p : {"$HOME/.ssh/**", "$HOME/.gnupg/**", "$HOME/.local/share/keyrings/**", "$DATA/keyrings/**",
                             "$HOME/.pki/**", "$HOME/.password-store/**", "$HOME/.netrc", "$HOME/.git-credentials",
                             "$APP_DATA/webview/**", "/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-",
                             "/etc/ssh/ssh_host_*_key"}) {
    out.push_back({{"path", p}});
  }
  for (std::string_view process : {"/proc/*", "/proc/*/task/*"}) {
    for (std::string_view f : {"environ", "mem", "auxv", "pagemap", "maps", "smaps", "stack", "syscall", "fd",
                               "map_files", "root", "cwd"}) {
      out.push_back({{"path", std::string(process) + "/" + std::string(f) + "/**"}});
    }
  }
  return out;
}

// The hosts the interface fetches from through the HTTP plug-in. The product's own web site and
// account service are placeholders of this deployment; the webhook hosts are those of the three
// team-chat services the notification channels post to.
Json http_urls() {
  return Json::array({
      {{"url", "https://orbitane.invalid/**"}},
      {{"url", "https://www.orbitane.invalid/**"}},
      {{"url", "https://api.orbitane.invalid/**"}},
      {{"url", "http://localhost:3001/**"}},
      {{"url", "http://localhost:*/**"}},
      {{"url", "http://127.0.0.1:*/**"}},
      {{"url", "https://*.aliyuncs.com/**"}},
      {{"url", "http://*.aliyuncs.com/**"}},
      {{"url", "https://*.feishu.cn/**"}},
      {{"url", "https://oapi.dingtalk.com/**"}},
      {{"url", "https://qyapi.weixin.qq.com/**"}},
  });
}

// The null Json marks a permission without a scope. An empty array would mean something else: a
// scope that lists no entries.
PluginPermission unscoped(std::string_view id, std::vector<std::string_view> commands) {
  return {id, std::move(commands), Json()};
}

// Makes a manifest with one permission, "default", that covers every command given, and no sets.
// "dialog:default" in a capability therefore names a permission, while "core:default" names a set.
PluginManifest whole(std::string_view owner, std::vector<std::string_view> commands) {
  return {owner, {unscoped("default", std::move(commands))}, {}};
}

// A command must appear in some permission here to get a key from plugin_command_keys. The same
// command may stand in several permissions of one owner, since repeated keys are dropped there.
std::vector<PluginManifest> build_manifests() {
  std::vector<PluginManifest> m;
  // The shell's core areas.
  m.push_back(whole("app", {"account_service", "bundle_type", "gateway_address", "identifier", "name", "register_listener", "remove_listener",
                            "supports_multiple_windows", "version", "shell_version"}));
  m.push_back(whole("event", {"emit", "emit_to", "listen", "unlisten"}));
  m.push_back(whole("image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  m.push_back(whole("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                             "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                             "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                             "set_checked", "set_enabled", "set_icon", "set_text", "text"}));
  m.push_back(whole("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                             "resolve_directory"}));
  m.push_back(whole("resources", {"close"}));
  m.push_back(whole("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                             "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                             "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
  m.push_back(whole("webview", {"create_webview_window", "get_all_webviews", "internal_toggle_devtools",
                                "webview_position", "webview_size"}));
  // Kept in a local variable so that a second permission can be added before the manifest is moved
  // into the list.
  PluginManifest window = whole(
      "window",
      {"activity_name", "available_monitors", "center", "close", "current_monitor", "cursor_position", "destroy",
       "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
       "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
       "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
       "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_focus",
       "set_fullscreen", "set_icon", "set_min_size", "set_position", "set_resizable", "set_size",
       "set_skip_taskbar", "set_theme", "show", "start_dragging", "start_resize_dragging", "theme", "title",
       "unmaximize", "unminimize"});
  // All five commands are also in the window's "default", so this permission adds no new keys; it
  // allows granting just these queries.
  window.permissions.push_back(unscoped(
      "allow-window-state-queries", {"current_monitor", "get_all_windows", "is_fullscreen", "is_visible", "scale_factor"}));
  m.push_back(std::move(window));
  // Has no permissions of its own, so it yields no command keys. Its one set points to the
  // "default" of the nine core areas above; a new area is not part of "core:default" until it is
  // listed here.
  m.push_back({"core",
               {},
               {{"default",
                 {"app:default", "event:default", "image:default", "menu:default", "path:default", "resources:default",
                  "tray:default", "webview:default", "window:default"}}}});

  // The plug-ins.
  m.push_back(whole("autostart", {"disable", "enable", "is_enabled"}));
  // The user's protected credential store, for the application's own pages only.
  m.push_back(whole("credentials", {"delete", "get", "names", "set"}));
  m.push_back(whole("deep-link", {"get_current"}));
  m.push_back(whole("dialog", {"message", "open", "save"}));
  // "default" and the "allow-" entry carry no scope; each "scope-" entry repeats a command
  // together with the paths that go with it. The commands "read", "stat" and "open" occur only in
  // scoped entries, so removing those entries would also remove their keys.
  m.push_back({"fs",
               {unscoped("default", {"copy_file", "create", "exists", "ftruncate", "mkdir", "read_dir", "read_file",
                                     "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove",
                                     "rename", "truncate", "write", "write_file", "write_text_file"}),
                unscoped("allow-mkdir", {"mkdir"}),
                {"scope-read", {"read"}, home_and_roots()},
                {"scope-read-file", {"read_file"}, home_and_roots()},
                {"scope-read-text-file", {"read_text_file"}, home_and_roots()},
                {"scope-stat", {"stat"}, home_and_roots()},
                {"scope-write", {"open", "write", "write_file"}, temp_and_roots()},
                {"scope-write-text-file", {"write_text_file"}, temp_and_roots()},
                {"scope-mkdir", {"mkdir"}, all_roots()},
                {"scope-exists", {"exists"}, all_roots()},
                {"scope-copy-file", {"copy_file"}, all_roots()},
                {"scope-read-dir", {"read_dir"}, all_roots()},
                {"scope-remove", {"remove"}, all_roots()}},
               {}});
  m.push_back(whole("global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}));
  // There is no "default" here: each step of a fetch, from start to cancelling the body, has its
  // own permission with the same URL list. A capability must name all five for the whole exchange,
  // and an edit to http_urls reaches all of them.
  m.push_back({"http",
               {{"scope-fetch", {"fetch"}, http_urls()},
                {"scope-fetch-cancel", {"fetch_cancel"}, http_urls()},
                {"scope-fetch-send", {"fetch_send"}, http_urls()},
                {"scope-fetch-read-body", {"fetch_read_body"}, http_urls()},
                {"scope-fetch-cancel-body", {"fetch_cancel_body"}, http_urls()}},
               {}});
  m.push_back(whole("log", {"log"}));
  PluginManifest notification =
      whole("notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                             "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                             "register_action_types", "register_listener", "remove_active", "request_permission",
                             "show"});
  // Repeats three commands of "default" under a narrower name, as the window queries do.
  notification.permissions.push_back(
      unscoped("allow-notify", {"is_permission_granted", "notify", "request_permission"}));
  m.push_back(std::move(notification));
  // The scope here concerns paths, for open_path. The URL forms that go with open_url come from
  // the opener entry in global_scope_defs.
  m.push_back({"opener",
               {unscoped("default", {"open_path", "open_url", "reveal_item_in_dir"}),
                unscoped("allow-open-url", {"open_url"}),
                {"scope-open-path", {"open_path"}, home_and_roots()}},
               {}});
  m.push_back({"shell",
               {{"scope-execute",
                 {"execute"},
                 // On this system "cmd" is the POSIX shell (its nodes send "-c") and
                 // "powershell" is PowerShell 7 when installed.
                 Json::array({{{"name", "node"}, {"cmd", "node"}, {"args", true}},
                              {{"name", "powershell"}, {"cmd", "pwsh"}, {"args", true}},
                              {{"name", "cmd"}, {"cmd", "/bin/sh"}, {"args", true}}})}},
               {}});
  // "execute" is listed both with and without a scope, which still gives one key,
  // "plugin:sql|execute". The shell plug-in's command of the same name stays distinct because the
  // owner is part of the key.
  m.push_back({"sql",
               {unscoped("default", {"close", "execute", "load", "select"}),
                {"scope-execute",
                 {"execute"},
                 Json::array({{{"name", "sqlite"}, {"cmd", "*"}, {"args", true}, {"sidecar", false}}})}},
               {}});
  return m;
}

// The fields are positional: id, window pattern, webview pattern, local pages, remote URLs,
// permissions. The pattern "*" also matches labels such as "applet-1" and "onboarding", so those
// windows come under two entries. Only the applet entry names remote URLs; the other two cover
// local pages alone. Bare names must equal the text permission_set_name returns.
std::vector<Capability> build_capabilities() {
  return {
      {"applet-capability",
       "applet-*",
       "applet-*",
       true,
       {"http://asset.localhost/**", "asset://localhost/**", "asset://**"},
       {"allow-applet-custom-commands"}},
      {"all-windows-capability",
       "*",
       "*",
       true,
       {},
       {// Unscoped: the application's commands, the shell's core areas and the plug-ins' defaults.
        "allow-internal-app-commands", "allow-app-lifecycle-commands", "core:default", "autostart:default",
        "credentials:default", "deep-link:default", "dialog:default", "fs:default", "fs:allow-mkdir", "global-shortcut:default",
        "log:default", "notification:default", "notification:allow-notify", "opener:default",
        "opener:allow-open-url", "sql:default", "window:allow-window-state-queries",
        // Scoped, numbered in this order.
        "opener:scope-open-path", "fs:scope-read", "fs:scope-read-file", "fs:scope-read-text-file", "fs:scope-stat",
        "sql:scope-execute", "shell:scope-execute", "fs:scope-write", "fs:scope-write-text-file", "fs:scope-mkdir",
        "fs:scope-exists", "fs:scope-copy-file", "fs:scope-read-dir", "fs:scope-remove", "http:scope-fetch",
        "http:scope-fetch-cancel", "http:scope-fetch-send", "http:scope-fetch-read-body",
        "http:scope-fetch-cancel-body"}},
      {"onboarding-capability", "onboarding", "onboarding", true, {}, {"allow-onboarding-environment-commands"}},
  };
}

}  // namespace

// Expects one set, not a mask: internal_app and applet together make 1 + 4 = 5, which matches no
// case and gives an empty name. With no default branch, a compiler can warn when a new set has no
// name here.
std::string_view permission_set_name(PermissionSet set) {
  switch (set) {
    case PermissionSet::internal_app:
      return "allow-internal-app-commands";
    case PermissionSet::onboarding:
      return "allow-onboarding-environment-commands";
    case PermissionSet::applet:
      return "allow-applet-custom-commands";
    case PermissionSet::lifecycle:
      return "allow-app-lifecycle-commands";
  }
  return {};
}

// C++ runs this initialisation once even when several threads make the first call together. The
// vector is const, so the span's pointers stay good.
std::span<const PluginManifest> plugin_manifests() {
  static const std::vector<PluginManifest> manifests = build_manifests();
  return manifests;
}

std::vector<std::string> plugin_command_keys() {
  std::vector<std::string> keys;
  for (const auto& m : plugin_manifests()) {
    for (const auto& p : m.permissions) {
      // Builds keys such as "plugin:fs|read_file". Sets are not visited, as they only refer to
      // permissions.
      for (auto c : p.commands) keys.push_back("plugin:" + std::string(m.owner) + "|" + std::string(c));
    }
  }
  // Sorting must come first, because std::unique removes only neighbouring equals.
  // "plugin:fs|mkdir", for example, is collected three times, from "default", "allow-mkdir" and
  // "scope-mkdir", and ends up once.
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::span<const GlobalScopeDef> global_scope_defs() {
  static const std::vector<GlobalScopeDef> defs = {
      {"fs", Json::array({{{"path", "$TEMP"}}, {{"path", "$TEMP/*"}}}), secret_stores()},
      {"opener", Json::array({{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}})},
  };
  return defs;
}

std::span<const Capability> capabilities() {
  static const std::vector<Capability> caps = build_capabilities();
  return caps;
}

// The key goes in unchanged and unquoted: "plugin:fs|stat" gives "Command plugin:fs|stat not
// allowed by ACL".
std::string not_allowed_text(std::string_view key) {
  std::string s = "Command ";
  s += key;
  s += " not allowed by ACL";
  return s;
}

}  // namespace orbitane::context
