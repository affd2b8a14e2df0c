#pragma once
// Scopes: what a granted plug-in call may touch. A scope is two JSON lists, `allow` and `deny`, of
// entries of three forms:
//   {"path": glob}   a file path; "$HOME", "$TEMP", "$DATA" and "$APP_DATA" at its start stand for
//                    the home folder, this user's private temporary folder, the user's data folder
//                    and the application's data folder; "**" spans folders, "*" stays within one
//                    name; "X/**" admits X itself and everything below it;
//   {"url": pattern} a URL (context/url_pattern.hpp);
//   {"name", "cmd", "args", "sidecar"} a program the page asks for by name.
// A target passes when at least one allow entry of the call's scopes admits it and no deny entry
// does. Deny entries match paths without regard to the case of ASCII letters, so a denied folder
// stays denied on a file system that ignores case.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/url_pattern.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace orbitane::context {

using ScopeId = std::uint64_t;
// A set of command scope ids, bit N for id N (ids 1 to 63).
using ScopeSet = std::uint64_t;
constexpr ScopeSet scope_bit(ScopeId id) { return id > 0 && id < 64 ? ScopeSet{1} << id : 0; }

// What the path variables stand for. An empty one makes its entries admit (or deny) nothing.
struct PathVars {
  std::filesystem::path home;      // "$HOME"
  std::filesystem::path temp;      // "$TEMP"
  std::filesystem::path data;      // "$DATA"
  std::filesystem::path app_data;  // "$APP_DATA"
};
// The home folder, paths::user_temp_dir() (created, mode 0700; an unusable temporary folder leaves
// "$TEMP" empty), $XDG_DATA_HOME (else ~/.local/share) and the application's data folder.
PathVars default_path_vars();

// A path glob with its variables resolved.
class PathGlob {
 public:
  // Nothing when the pattern is not absolute after its variable, or names an empty variable.
  static std::optional<PathGlob> compile(std::string_view pattern, const PathVars& vars);
  // `path` is absolute and lexically normal.
  bool matches(const std::filesystem::path& path, bool fold_case = false) const;
  // Whether `path` or a path below it matches: moving or removing `path` would move or remove
  // what the glob names.
  bool matches_at_or_below(const std::filesystem::path& path, bool fold_case = false) const;

 private:
  struct Part {
    std::string text;
    enum class Kind { literal, glob, any_depth } kind;
    bool fits(std::string_view name, bool fold_case) const;  // a literal or glob part against one name
  };
  std::vector<Part> parts_;
};

struct ProgramEntry {
  std::string name;  // what the page asks for
  std::string cmd;   // the program that runs
  bool any_args = false;
  std::optional<bool> sidecar;
};

class CommandScope {
 public:
  // Fails on an entry of no known form or with a pattern that does not compile.
  static Result<CommandScope> compile(Json allow, Json deny, const PathVars& vars);

  const Json& allow() const { return allow_json_; }
  const Json& deny() const { return deny_json_; }

  enum class Verdict { none, allowed, denied };
  // `path`: absolute and lexically normal.
  Verdict path(const std::filesystem::path& path) const;
  // Whether a deny entry names `path` or something below it.
  bool denies_at_or_below(const std::filesystem::path& path) const;
  Verdict url(const UrlParts& url) const;
  // The allow entry for the program `name`, unless a deny entry names it.
  const ProgramEntry* program(std::string_view name, bool& denied) const;

 private:
  struct Entry {
    std::vector<PathGlob> paths;  // a "$HOME" glob compiles once per spelling of the folder
    std::optional<UrlPattern> url;
    std::optional<ProgramEntry> program;
  };
  static Result<std::vector<Entry>> entries(const Json& list, const PathVars& vars);

  Json allow_json_, deny_json_;
  std::vector<Entry> allow_, deny_;
};

// The refusals the plug-ins answer with.
std::string forbidden_path_text(std::string_view path);         // "forbidden path: <path>"
std::string url_not_allowed_text(std::string_view url);         // "url not allowed on the configured scope: <url>"
std::string program_not_allowed_text(std::string_view program);  // "program not allowed on the configured shell scope: <program>"

// The two forms a path is checked in: lexically normal (no "." or "..", no trailing separator)
// and with every existing folder on the way resolved (symbolic links followed). Fails on a
// relative path, a path holding NUL, or one that cannot be resolved.
struct CheckedPath {
  std::filesystem::path lexical;
  std::filesystem::path resolved;
};
Result<CheckedPath> check_forms(std::string_view path);

}  // namespace orbitane::context
