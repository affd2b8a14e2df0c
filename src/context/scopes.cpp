/*
 * Decides whether a file path, URL or program name falls under a pair of JSON allow and deny
 * lists. CommandScope::compile turns both lists into entries, and the entries for paths go through
 * PathGlob::compile, once per spelling of a variable's folder. The queries then consult the deny
 * entries before the allow entries and touch no file system. Callers must pass paths that are
 * absolute and lexically normal, the shape check_forms produces.
 */
#include "context/scopes.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/paths.hpp"

namespace orbitane::context {
namespace fs = std::filesystem;
namespace {

// The components of an absolute, lexically normal path after its root.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p.relative_path()) {
    // A trailing separator shows up as an empty last element, so dropping empties makes "/a/b/"
    // and "/a/b" split alike.
    if (!c.empty()) out.push_back(c.string());
  }
  return out;
}

// The view points into the string held by `entry`, so it must not outlive that value. A key whose
// value is not a string counts as absent.
std::optional<std::string_view> text_of(const Json& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// Both spellings of a folder: as given and with its links resolved.
std::vector<fs::path> spellings(const fs::path& dir) {
  // An empty folder has no spellings, so the entry that uses it ends up with no globs and matches
  // no path.
  if (dir.empty()) return {};
  std::vector<fs::path> out{dir.lexically_normal()};
  std::error_code ec;
  fs::path real = fs::weakly_canonical(dir, ec);
  // The comparison runs before the trimming below, so "/home/u/" may come out twice as "/home/u".
  // That costs a repeated glob and changes no verdict.
  if (!ec && real != out[0]) out.push_back(real);
  for (auto& p : out) {
    if (p.has_filename() == false && p != p.root_path()) p = p.parent_path();
  }
  return out;
}

}  // namespace

PathVars default_path_vars() {
  PathVars v;
  v.home = paths::user_home();
  if (auto t = paths::user_temp_dir()) v.temp = *t;
  const char* data = std::getenv("XDG_DATA_HOME");
  // Reads v.home, so it has to follow that assignment. An empty XDG_DATA_HOME counts as unset; a
  // relative one is kept here and refused later by PathGlob::compile.
  v.data = data && *data ? fs::path(data) : v.home / ".local" / "share";
  v.app_data = paths::app_data_dir(paths::kAppIdentifier);
  return v;
}

namespace {

// The member pointer lets entries() read a variable's folder and also replace it in a copy of
// PathVars.
struct Variable {
  std::string_view name;
  fs::path PathVars::*value;
};
constexpr Variable kVariables[] = {
    {"$HOME", &PathVars::home}, {"$TEMP", &PathVars::temp}, {"$DATA", &PathVars::data}, {"$APP_DATA", &PathVars::app_data}};

// The variable `pattern` starts with ("$HOME/x", "$HOME"), if any.
const Variable* variable_of(std::string_view pattern) {
  for (const auto& v : kVariables) {
    // The name must be followed by "/" or the end, so "$HOMEX/a" does not pass for "$HOME". What
    // remains after the name is thus empty or starts with "/".
    if (pattern.starts_with(v.name) && (pattern.size() == v.name.size() || pattern[v.name.size()] == '/')) return &v;
  }
  return nullptr;
}

}  // namespace

std::optional<PathGlob> PathGlob::compile(std::string_view pattern, const PathVars& vars) {
  PathGlob g;
  if (pattern.starts_with('$')) {
    const Variable* var = variable_of(pattern);
    if (!var) return std::nullopt;
    const fs::path& value = vars.*(var->value);
    if (value.empty() || !value.is_absolute()) return std::nullopt;
    for (auto& c : components(value.lexically_normal())) g.parts_.push_back({std::move(c), Part::Kind::literal});
    pattern.remove_prefix(var->name.size());
  } else if (!pattern.starts_with('/')) {
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t slash = pattern.find('/', start);
    std::string_view seg = pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Leading, doubled and trailing slashes give empty segments, which add no part.
    if (!seg.empty()) {
      // Matched paths are lexically normal, so a dot part could not match one. "**" spans folders
      // when it is the whole segment; "a**" is a glob within one name.
      if (seg == "." || seg == "..") return std::nullopt;
      Part::Kind kind = seg == "**"                                  ? Part::Kind::any_depth
                        : seg.find('*') != std::string_view::npos ? Part::Kind::glob
                                                                   : Part::Kind::literal;
      g.parts_.push_back({std::string(seg), kind});
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return g;
}

bool PathGlob::Part::fits(std::string_view name, bool fold_case) const {
  // With folding, literals go through glob_match as well, since that is where ASCII case is
  // folded.
  if (kind == Kind::literal && !fold_case) return text == name;
  return glob_match(text, name, fold_case);
}

bool PathGlob::matches(const fs::path& path, bool fold_case) const {
  const std::vector<std::string> comps = components(path);
  return match_components(
      parts_.size(), comps.size(), [&](std::size_t i) { return parts_[i].kind == Part::Kind::any_depth; },
      [&](std::size_t i, std::size_t j) { return parts_[i].fits(comps[j], fold_case); });
}

// Runs all possible matches side by side: at[i] is set when the first i parts can account for the
// components read so far. For the glob "/a/b/c", the path "/a" leaves at[1] set and gives true,
// while "/a/x" leaves nothing set and gives false.
bool PathGlob::matches_at_or_below(const fs::path& path, bool fold_case) const {
  // The parts still open after the path's components: any left over can be met by names below
  // the path (every part matches some name).
  std::vector<char> at(parts_.size() + 1, 0), next(parts_.size() + 1, 0);
  auto skip_spans = [&](std::vector<char>& s) {
    // Ascending order carries a mark across several spanning parts in one pass.
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (s[i] && parts_[i].kind == Part::Kind::any_depth) s[i + 1] = 1;
    }
  };
  at[0] = 1;
  skip_spans(at);
  for (const auto& c : components(path)) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (!at[i]) continue;
      if (parts_[i].kind == Part::Kind::any_depth) {
        // A spanning part takes the component and stays open for more.
        next[i] = any = true;
      } else if (parts_[i].fits(c, fold_case)) {
        next[i + 1] = any = true;
      }
    }
    // No partial match survives, so neither this path nor one below it can match. A path deeper
    // than a glob without "**" ends here too.
    if (!any) return false;
    skip_spans(next);
    at.swap(next);
  }
  // The root has no components and so gives true for every glob.
  return true;
}

// One bad entry fails the whole list. The keys are tried in the order path, url, name, and the
// first one holding a string settles the entry's form.
Result<std::vector<CommandScope::Entry>> CommandScope::entries(const Json& list, const PathVars& vars) {
  std::vector<Entry> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return fail_text("a scope list must be an array");
  for (const auto& e : list) {
    Entry entry;
    if (!e.is_object()) return fail("invalid scope entry {}", e.dump());
    if (auto p = text_of(e, "path")) {
      // A variable's folder is matched in both its spellings; an empty variable compiles to nothing.
      const Variable* var = variable_of(*p);
      if (p->starts_with('$') && !var) return fail("invalid path pattern {}", *p);
      // A pattern without a variable gets one placeholder value so that the loop below runs
      // exactly once.
      std::vector<fs::path> values = var ? spellings(vars.*(var->value)) : std::vector<fs::path>{fs::path()};
      for (const auto& value : values) {
        PathVars one = vars;
        // Swapping the folder in a copy lets PathGlob::compile work without knowing about
        // spellings. If "/home/u" links to "/data/u", "$HOME/x" yields globs for "/home/u/x" and
        // "/data/u/x".
        if (var) one.*(var->value) = value;
        auto g = PathGlob::compile(*p, one);
        if (!g) return fail("invalid path pattern {}", *p);
        entry.paths.push_back(std::move(*g));
      }
    } else if (auto u = text_of(e, "url")) {
      entry.url = UrlPattern::compile(*u);
      if (!entry.url) return fail("invalid URL pattern {}", *u);
    } else if (auto n = text_of(e, "name")) {
      ProgramEntry prog;
      prog.name = std::string(*n);
      prog.cmd = std::string(text_of(e, "cmd").value_or(*n));
      auto args = e.find("args");
      // Arguments are free only for a literal true; a list, another type or a missing key leaves
      // this false.
      prog.any_args = args != e.end() && args->is_boolean() && args->get<bool>();
      // Stays unset unless a boolean is given, so absent and false remain distinguishable.
      if (auto s = e.find("sidecar"); s != e.end() && s->is_boolean()) prog.sidecar = s->get<bool>();
      entry.program = std::move(prog);
    } else {
      return fail("invalid scope entry {}", e.dump());
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Result<CommandScope> CommandScope::compile(Json allow, Json deny, const PathVars& vars) {
  CommandScope s;
  auto a = entries(allow, vars);
  if (!a) return std::unexpected(a.error());
  auto d = entries(deny, vars);
  if (!d) return std::unexpected(d.error());
  s.allow_ = std::move(*a);
  s.deny_ = std::move(*d);
  // The lists are moved from here, so this must come after entries() has read them. Null becomes
  // an empty array, which means a compiled scope hands out arrays from allow() and deny().
  s.allow_json_ = allow.is_null() ? Json::array() : std::move(allow);
  s.deny_json_ = deny.is_null() ? Json::array() : std::move(deny);
  return s;
}

// Deny entries fold case and win; allow entries compare exactly. A deny of "/a/Key" also stops
// "/a/key", whereas an allow of "/a/Docs" does not admit "/a/docs". Verdict::none means that no
// entry matched.
CommandScope::Verdict CommandScope::path(const fs::path& p) const {
  auto admits = [&](const std::vector<Entry>& list, bool fold_case) {
    for (const auto& e : list) {
      for (const auto& g : e.paths) {
        if (g.matches(p, fold_case)) return true;
      }
    }
    return false;
  };
  if (admits(deny_, true)) return Verdict::denied;
  return admits(allow_, false) ? Verdict::allowed : Verdict::none;
}

bool CommandScope::denies_at_or_below(const fs::path& p) const {
  for (const auto& e : deny_) {
    for (const auto& g : e.paths) {
      // Folds case as path() does for deny entries. A deny of "/a/b/key" makes this true for "/a"
      // and "/a/b".
      if (g.matches_at_or_below(p, true)) return true;
    }
  }
  return false;
}

CommandScope::Verdict CommandScope::url(const UrlParts& u) const {
  auto admits = [&](const std::vector<Entry>& list) {
    for (const auto& e : list) {
      if (e.url && e.url->matches(u)) return true;
    }
    return false;
  };
  if (admits(deny_)) return Verdict::denied;
  return admits(allow_) ? Verdict::allowed : Verdict::none;
}

// `denied` is set but not cleared, so the caller has to initialise it. An allow entry is returned
// even when the name is denied, so both results must be looked at. The pointer refers into allow_
// and lives no longer than this scope's entries.
const ProgramEntry* CommandScope::program(std::string_view name, bool& denied) const {
  for (const auto& e : deny_) {
    if (e.program && e.program->name == name) denied = true;
  }
  for (const auto& e : allow_) {
    if (e.program && e.program->name == name) return &*e.program;
  }
  return nullptr;
}

std::string forbidden_path_text(std::string_view path) { return "forbidden path: " + std::string(path); }
std::string url_not_allowed_text(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}
std::string program_not_allowed_text(std::string_view program) {
  return "program not allowed on the configured shell scope: " + std::string(program);
}

Result<CheckedPath> check_forms(std::string_view text) {
  // System calls end a path at the first NUL, so the path checked and the path opened would
  // differ.
  if (text.find('\0') != std::string_view::npos) return fail_text("path holds a NUL character");
  fs::path p(text);
  if (!p.is_absolute()) return fail_text("not an absolute path");
  CheckedPath out;
  out.lexical = p.lexically_normal();
  // Normalising keeps a trailing separator; "/a/b/" is cut to "/a/b" here, and the root stays as
  // it is.
  if (!out.lexical.has_filename() && out.lexical != out.lexical.root_path()) out.lexical = out.lexical.parent_path();
  std::error_code ec;
  // Names that do not exist yet are kept after the resolved part, so a file about to be created
  // has a resolved form too. Since it starts from the lexical form, ".." is gone before links are
  // followed.
  out.resolved = fs::weakly_canonical(out.lexical, ec);
  if (ec) return fail_text(ec.message());
  if (!out.resolved.has_filename() && out.resolved != out.resolved.root_path())
    out.resolved = out.resolved.parent_path();
  return out;
}

}  // namespace orbitane::context
