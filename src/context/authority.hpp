#pragma once
// The permission authority: the allowed-command table resolved from the capabilities and the
// manifests, the command scopes its grants name, the plug-ins' global scopes, and the checks made
// with them. Built once with the application context and read-only afterwards; every method is
// thread-safe.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions.hpp"
#include "context/provider_urls.hpp"
#include "context/scopes.hpp"
#include "context/url_pattern.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"

namespace orbitane::context {

// One entry of the allowed-command table.
struct CommandGrant {
  const UrlPattern* remote = nullptr;  // null: the application's own pages
  std::string_view window_pattern;
  std::string_view webview_pattern;
  ScopeId scope_id = 0;  // 0: no scope
  std::string_view capability;
};

// Who is calling.
struct Caller {
  std::string_view window;   // the calling window's label
  std::string_view webview;  // the calling webview's label (the window's in browser mode)
  bool local_page = false;   // the page is one of the application's own
  std::string_view page_url; // otherwise the page's URL (or origin), matched against remote grants
};

struct Verdict {
  bool allowed = false;
  ScopeSet scopes = 0;  // the scope ids of every entry that applied
};

class Authority {
 public:
  // Resolves the capabilities against the application's commands and the plug-in manifests.
  static Result<std::shared_ptr<const Authority>> build(std::span<const AppCommand> app_commands, PathVars vars);

  // ---- the allowed-command table
  // The key's entries, in their order; empty for a key without any.
  std::span<const CommandGrant> grants(std::string_view key) const noexcept;
  std::size_t key_count() const { return keys_.size(); }
  std::size_t entry_count() const { return grants_.size(); }
  // Every key, in byte order.
  std::vector<std::string_view> keys() const;
  // Allocates nothing.
  Verdict check(std::string_view key, const Caller& caller) const noexcept;

  // ---- scopes
  const CommandScope* command_scope(ScopeId id) const;
  std::size_t command_scope_count() const { return command_scopes_.size(); }
  const CommandScope* global_scope(std::string_view plugin) const;

  // The path a call of `plugin` with `scopes` may touch, in its resolved form; refused with
  // "forbidden path: <path>" unless both its lexical and its resolved form are admitted.
  Result<std::filesystem::path> permit_path(std::string_view plugin, ScopeSet scopes, std::string_view path) const;
  // The same for a path whose whole tree a call moves or removes: refused too when a deny entry
  // names something below it (removing a folder would remove a denied store inside it).
  Result<std::filesystem::path> permit_tree(std::string_view plugin, ScopeSet scopes, std::string_view path) const;
  // Refused with "url not allowed on the configured scope: <url>". For the HTTP plug-in the AI
  // providers' addresses (provider_urls()) pass too, unless a deny entry names them.
  Status permit_url(std::string_view plugin, ScopeSet scopes, std::string_view url) const;
  // The program entry a page's `name` stands for; refused with
  // "program not allowed on the configured shell scope: <name>".
  Result<ProgramEntry> permit_program(std::string_view plugin, ScopeSet scopes, std::string_view name) const;

  // The asset protocol: the application's own windows may load any file but those the fs
  // plug-in's global scope denies; a mini-app window (`applet-*`) only files inside the folder its
  // package was unpacked to (none: nothing).
  // Answers the resolved path, or "forbidden path: <path>".
  Result<std::filesystem::path> permit_asset(std::string_view window_label,
                                             const std::optional<std::filesystem::path>& package_dir,
                                             std::string_view path) const;

  const PathVars& path_vars() const { return vars_; }
  // The providers' addresses; the saved list changes with the interface's providers.
  ProviderUrls& provider_urls() const { return *provider_urls_; }

 private:
  struct Key {
    std::string key;
    std::uint32_t first = 0, count = 0;
  };
  std::vector<Key> keys_;  // byte order
  std::vector<CommandGrant> grants_;
  std::vector<std::unique_ptr<UrlPattern>> patterns_;
  std::vector<CommandScope> command_scopes_;  // id N at N - 1
  std::map<std::string, CommandScope, std::less<>> global_scopes_;
  PathVars vars_;
  std::shared_ptr<ProviderUrls> provider_urls_ = std::make_shared<ProviderUrls>();
};

// The shell's access check over `authority`: the calling window and page (`local_page` tells
// whether a page origin is one of the application's own) against the key's grants. A refused
// call gets "Command <key> not allowed by ACL"; an allowed one carries its scope ids in
// Invoke::scopes. `local_page` must be thread-safe.
shell::AccessCheck make_access_check(std::shared_ptr<const Authority> authority,
                                     std::function<bool(std::string_view origin)> local_page);

}  // namespace orbitane::context
