/*
 * Resolves capabilities into a sorted table of command grants, then answers questions against it.
 * Authority::build expands each permission through Resolver, which also compiles the command
 * scopes and numbers them. At call time make_access_check asks check() whether the command may run
 * and stores the scope ids in the Invoke; permit_path, permit_tree, permit_url and permit_program
 * take such ids and test the actual path, address or program. They weigh the command scopes
 * together with the plug-in's global scope, and a denial in one of them outweighs an allowance in
 * another.
 */
#include "context/authority.hpp"

#include <algorithm>

#include "core/paths.hpp"

namespace orbitane::context {
namespace fs = std::filesystem;
namespace {

struct Reached {
  std::string key;
  ScopeId scope = 0;
};

const PluginManifest* manifest_of(std::string_view owner) {
  for (const auto& m : plugin_manifests()) {
    if (m.owner == owner) return &m;
  }
  return nullptr;
}

std::optional<PermissionSet> app_set_named(std::string_view id) {
  for (auto s : kPermissionSets) {
    if (permission_set_name(s) == id) return s;
  }
  return std::nullopt;
}

// One instance serves a whole build, so a permission named by several capabilities keeps a single
// scope id. It holds references to the Authority's own vars and scope list, which must outlive it.
class Resolver {
 public:
  Resolver(std::span<const AppCommand> commands, const PathVars& vars, std::vector<CommandScope>& scopes)
      : commands_(commands), vars_(vars), scopes_(scopes) {}

  // Every command a permission (or permission set) reaches, with the scope id its grant carries.
  Status expand(std::string_view ref, std::string_view owner_hint, std::vector<Reached>& out, int depth = 0) {
    // Stops sets that contain each other from recursing without end; nesting passes up to depth 8.
    if (depth > 8) return fail("permission set {} nests too deep", ref);
    std::size_t colon = ref.find(':');
    if (colon == std::string_view::npos && owner_hint.empty()) {
      auto set = app_set_named(ref);
      if (!set) return fail("unknown permission {}", ref);
      for (const auto& c : commands_) {
        if (contains(c.sets, *set)) out.push_back({std::string(c.name), 0});
      }
      return {};
    }
    // Inside a plug-in's set a bare member means the same plug-in: with the hint "fs", "x" is read
    // as "fs:x".
    std::string_view owner = colon == std::string_view::npos ? owner_hint : ref.substr(0, colon);
    std::string_view id = colon == std::string_view::npos ? ref : ref.substr(colon + 1);
    const PluginManifest* m = manifest_of(owner);
    if (!m) return fail("unknown permission owner {}", owner);
    // Sets are searched first, so a set hides a permission of the same id.
    for (const auto& s : m->sets) {
      if (s.id != id) continue;
      for (auto member : s.members) {
        if (auto st = expand(member, owner, out, depth + 1); !st) return st;
      }
      return {};
    }
    for (const auto& p : m->permissions) {
      if (p.id != id) continue;
      ScopeId scope = 0;
      if (!p.scope_allow.is_null()) {
        auto st = scope_of(owner, p);
        if (!st) return std::unexpected(st.error());
        scope = *st;
      }
      // Owner "fs" and command "c" give the key "plugin:fs|c"; the commands of one permission
      // share its scope id.
      for (auto c : p.commands) out.push_back({"plugin:" + std::string(owner) + "|" + std::string(c), scope});
      return {};
    }
    return fail("unknown permission {}:{}", owner, id);
  }

 private:
  // One id per scoped permission, numbered from 1 in the order they are first reached.
  Result<ScopeId> scope_of(std::string_view owner, const PluginPermission& p) {
    std::string name = std::string(owner) + ":" + std::string(p.id);
    if (auto it = ids_.find(name); it != ids_.end()) return it->second;
    // Command scopes get an empty deny list; deny entries enter through the global scopes in
    // build().
    auto scope = CommandScope::compile(p.scope_allow, Json::array(), vars_);
    if (!scope) return fail("scope of {}: {}", name, scope.error());
    scopes_.push_back(std::move(*scope));
    // The id is the count after the push, so id N sits at index N - 1 and 0 stays free for "no
    // scope".
    ScopeId id = scopes_.size();
    // The checks walk ids 1 to 63, so a scope numbered 64 would never be consulted.
    if (id >= 64) return fail_text("too many command scopes");
    ids_.emplace(std::move(name), id);
    return id;
  }

  std::span<const AppCommand> commands_;
  const PathVars& vars_;
  std::vector<CommandScope>& scopes_;
  std::map<std::string, ScopeId, std::less<>> ids_;
};

}  // namespace

Result<std::shared_ptr<const Authority>> Authority::build(std::span<const AppCommand> app_commands, PathVars vars) {
  auto a = std::make_shared<Authority>();
  a->vars_ = std::move(vars);
  Resolver resolver(app_commands, a->vars_, a->command_scopes_);
  std::map<std::string, std::vector<CommandGrant>> table;  // std::string orders by bytes
  for (const auto& cap : capabilities()) {
    std::vector<const UrlPattern*> contexts;
    if (cap.local_pages) contexts.push_back(nullptr);
    for (auto url : cap.remote_urls) {
      auto p = UrlPattern::compile(url);
      if (!p) return fail("invalid URL pattern {} in {}", url, cap.id);
      // Grants keep raw pointers to the patterns, so each is allocated by itself and stays put
      // when the vector grows.
      a->patterns_.push_back(std::make_unique<UrlPattern>(std::move(*p)));
      contexts.push_back(a->patterns_.back().get());
    }
    for (auto perm : cap.permissions) {
      std::vector<Reached> reached;
      if (auto st = resolver.expand(perm, {}, reached); !st) return fail("{}: {}", cap.id, st.error());
      for (auto& r : reached) {
        auto& entries = table[r.key];
        for (const UrlPattern* ctx : contexts) {
          // One entry per command and context: local pages plus two remote URLs make three.
          entries.push_back({ctx, cap.window_pattern, cap.webview_pattern, r.scope, cap.id});
        }
      }
    }
  }
  for (auto& [key, entries] : table) {
    // Flattens the map in key order, which grants() needs for its binary search. If the first key
    // has 2 entries and the second 3, they are stored as first 0, count 2 and first 2, count 3.
    a->keys_.push_back({key, static_cast<std::uint32_t>(a->grants_.size()), static_cast<std::uint32_t>(entries.size())});
    a->grants_.insert(a->grants_.end(), entries.begin(), entries.end());
  }
  for (const auto& g : global_scope_defs()) {
    auto scope = CommandScope::compile(g.allow, g.deny, a->vars_);
    if (!scope) return fail("global scope of {}: {}", g.plugin, scope.error());
    a->global_scopes_.emplace(std::string(g.plugin), std::move(*scope));
  }
  return std::shared_ptr<const Authority>(std::move(a));
}

std::span<const CommandGrant> Authority::grants(std::string_view key) const noexcept {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key,
                             [](const Key& k, std::string_view v) { return std::string_view(k.key) < v; });
  if (it == keys_.end() || it->key != key) return {};
  return {grants_.data() + it->first, it->count};
}

std::vector<std::string_view> Authority::keys() const {
  std::vector<std::string_view> out;
  out.reserve(keys_.size());
  for (const auto& k : keys_) out.emplace_back(k.key);
  return out;
}

Verdict Authority::check(std::string_view key, const Caller& caller) const noexcept {
  Verdict v;
  std::optional<UrlParts> page;
  bool parsed = false;
  // Does not stop at the first match, because the verdict gathers the scope ids of each grant that
  // applies.
  for (const auto& g : grants(key)) {
    bool page_ok;
    if (!g.remote) {
      page_ok = caller.local_page;
    } else {
      // Parsed at most once, and only when a remote grant comes up. A URL that does not parse
      // matches no remote grant.
      if (!parsed) {
        page = parse_url(caller.page_url);
        parsed = true;
      }
      page_ok = page && g.remote->matches(*page);
    }
    if (!page_ok) continue;
    // One matching pattern is enough, window or webview.
    if (!glob_match(g.window_pattern, caller.window) && !glob_match(g.webview_pattern, caller.webview)) continue;
    v.allowed = true;
    v.scopes |= scope_bit(g.scope_id);
  }
  return v;
}

const CommandScope* Authority::command_scope(ScopeId id) const {
  if (id == 0 || id > command_scopes_.size()) return nullptr;
  return &command_scopes_[id - 1];
}

const CommandScope* Authority::global_scope(std::string_view plugin) const {
  auto it = global_scopes_.find(plugin);
  return it == global_scopes_.end() ? nullptr : &it->second;
}

namespace {

// Allowed by one scope at least and denied by none, over the call's command scopes and the
// plug-in's global scope.
template <class Ask>
bool permitted(const Authority& a, std::string_view plugin, ScopeSet scopes, Ask&& ask, bool allowed = false) {
  bool denied = false;
  auto take = [&](const CommandScope* s) {
    // A null scope has no say, so with no scope at all the answer stays at the starting `allowed`.
    if (!s) return;
    switch (ask(*s)) {
      case CommandScope::Verdict::allowed:
        allowed = true;
        break;
      case CommandScope::Verdict::denied:
        denied = true;
        break;
      case CommandScope::Verdict::none:
        break;
    }
  };
  for (ScopeId id = 1; id < 64; ++id) {
    if (scopes & scope_bit(id)) take(a.command_scope(id));
  }
  take(a.global_scope(plugin));
  return allowed && !denied;
}

}  // namespace

Result<fs::path> Authority::permit_path(std::string_view plugin, ScopeSet scopes, std::string_view path) const {
  auto forms = check_forms(path);
  if (!forms) return fail_text(forbidden_path_text(path));
  // A link inside an allowed folder that leads elsewhere can pass as written and fail once
  // resolved, so each form needs its own answer.
  for (const fs::path* p : {&forms->lexical, &forms->resolved}) {
    if (!permitted(*this, plugin, scopes, [&](const CommandScope& s) { return s.path(*p); }))
      return fail_text(forbidden_path_text(path));
  }
  return std::move(forms->resolved);
}

Result<fs::path> Authority::permit_tree(std::string_view plugin, ScopeSet scopes, std::string_view path) const {
  auto p = permit_path(plugin, scopes, path);
  if (!p) return p;
  const fs::path lexical = check_forms(path)->lexical;
  // Denying "/d/store" must also stop a move of "/d", which permit_path alone may let through.
  auto holds_denied = [&](const CommandScope* s) { return s && (s->denies_at_or_below(lexical) || s->denies_at_or_below(*p)); };
  bool denied = holds_denied(global_scope(plugin));
  for (ScopeId id = 1; id < 64 && !denied; ++id) {
    if (scopes & scope_bit(id)) denied = holds_denied(command_scope(id));
  }
  if (denied) return fail_text(forbidden_path_text(path));
  return p;
}

Status Authority::permit_url(std::string_view plugin, ScopeSet scopes, std::string_view url) const {
  auto parts = parse_url(url);
  // The provider list only seeds the starting `allowed`, and just for "http" calls that carry a
  // scope, so a deny entry still wins.
  if (!parts || !permitted(*this, plugin, scopes, [&](const CommandScope& s) { return s.url(*parts); },
                           plugin == "http" && scopes != 0 && provider_urls_->admits(*parts)))
    return fail_text(url_not_allowed_text(url));
  return {};
}

Result<ProgramEntry> Authority::permit_program(std::string_view plugin, ScopeSet scopes, std::string_view name) const {
  const ProgramEntry* found = nullptr;
  bool denied = false;
  auto take = [&](const CommandScope* s) {
    if (!s) return;
    // Each scope is asked even after a match, since a later one may still set `denied`. The entry
    // from the lowest id is kept, the global scope coming last.
    if (const ProgramEntry* e = s->program(name, denied); e && !found) found = e;
  };
  for (ScopeId id = 1; id < 64; ++id) {
    if (scopes & scope_bit(id)) take(command_scope(id));
  }
  take(global_scope(plugin));
  if (!found || denied) return fail_text(program_not_allowed_text(name));
  return *found;
}

Result<fs::path> Authority::permit_asset(std::string_view window_label, const std::optional<fs::path>& package_dir,
                                         std::string_view path) const {
  auto forms = check_forms(path);
  if (!forms) return fail_text(forbidden_path_text(path));
  // Only a denial counts here; no allow entry is needed.
  if (const CommandScope* fs_scope = global_scope("fs");
      fs_scope && (fs_scope->path(forms->lexical) == CommandScope::Verdict::denied ||
                   fs_scope->path(forms->resolved) == CommandScope::Verdict::denied)) {
    return fail_text(forbidden_path_text(path));
  }
  if (!glob_match("applet-*", window_label)) return std::move(forms->resolved);
  if (!package_dir || !package_dir->is_absolute()) return fail_text(forbidden_path_text(path));
  const fs::path root = package_dir->lexically_normal();
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return fail_text(forbidden_path_text(path));
  // The path may be written through a link to the package folder or through its real location:
  // with "/a" linking to "/b", "/a/x" and "/b/x" both pass. The resolved form must lie in the real
  // folder, which refuses a link that leads out.
  const bool lexical_in = paths::is_within(root, forms->lexical) || paths::is_within(real_root, forms->lexical);
  if (!lexical_in || !paths::is_within(real_root, forms->resolved)) return fail_text(forbidden_path_text(path));
  return std::move(forms->resolved);
}

shell::AccessCheck make_access_check(std::shared_ptr<const Authority> authority,
                                     std::function<bool(std::string_view origin)> local_page) {
  return [authority = std::move(authority),
          local_page = std::move(local_page)](shell::Invoke& inv) -> std::optional<std::string> {
    // The window label stands for the webview too, and the origin serves as the page URL that
    // remote patterns are matched against.
    const Caller caller{inv.window_label, inv.window_label, local_page(inv.origin), inv.origin};
    const Verdict v = authority->check(inv.command, caller);
    if (!v.allowed) return not_allowed_text(inv.command);
    inv.scopes = v.scopes;
    return std::nullopt;
  };
}

}  // namespace orbitane::context
