#pragma once
// Mini-app windows (labels "applet-…") show other people's pages, yet they may call the package
// commands. What such a call may touch is confined to what its window was opened for: the package
// or plain page it runs (its kite_path) and the folder its page is served from (the package's
// unpack folder, or the plain page's own folder). Windows of the application itself are not
// confined.
//
// The record of each mini-app window's scope is filled by whoever opens such a window and cleared
// when it closes; a mini-app window without a record may touch nothing. Thread-safe.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orbitane::kite {

inline constexpr std::string_view kAppletLabelPrefix = "applet-";

bool is_applet_window(std::string_view label);

struct AppletScope {
  std::filesystem::path source;  // the package (".kite"/".obapp") or the plain page the window runs
  std::filesystem::path folder;  // the folder its page is served from
};

// True when the path names a package (".kite" or ".obapp", any letter case).
bool is_package_path(const std::filesystem::path& path);

class AppletWindows {
 public:
  // Records (or replaces) the scope of the window `label`.
  void opened(std::string label, AppletScope scope);
  // Forgets the window.
  void closed(std::string_view label);
  std::optional<AppletScope> scope_of(std::string_view label) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, AppletScope, std::less<>> scopes_;
};

// Who calls a package command: a window of the application (unconfined), or a mini-app window
// with its scope (none when nothing was recorded for it).
struct Caller {
  bool confined = false;
  std::optional<AppletScope> scope;

  static Caller of(const AppletWindows& windows, std::string_view label);
  static Caller application() { return {}; }
};

// Each answers the refusal text when a confined caller may not do it.
// Reading `path` (a file or folder to copy into a package or beside a page): it must lie in the
// scope's folder.
Status may_read(const Caller& caller, const std::filesystem::path& path);
// Writing the page `path`: the plain page itself, or a file in a package's unpack folder.
Status may_write_page(const Caller& caller, const std::filesystem::path& path);
// Rewriting the package `path`: only the package the window runs.
Status may_rewrite_package(const Caller& caller, const std::filesystem::path& path);
// Unpacking the package `path`: only the package the window runs, and only into the default data
// root (a confined caller names none).
Status may_unpack(const Caller& caller, const std::filesystem::path& path, const std::optional<std::string>& custom_root);
// Packing the knowledge data of `project_id`: only the project of the package the window runs (as
// that package's manifest names it), and only from the default data root.
Status may_pack_project(const Caller& caller, const std::string& project_id, const std::optional<std::string>& custom_root);

}  // namespace orbitane::kite
