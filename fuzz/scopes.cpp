// The plug-in scopes: allow and deny lists (path globs, URL patterns, programs) compiled from the
// manifest's JSON, and the paths and URLs of the input checked against them. A path that a pattern
// "<root>/**" admits lies under <root>.
#include "context/scopes.hpp"
#include "core/json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  using namespace orbitane::context;
  const PathVars vars{.home = "/home/fuzz", .temp = "/tmp/fuzz-temp"};
  // A glob line, then a path line, then the scope's JSON ({"allow": [...], "deny": [...]}).
  auto [glob_text, rest] = fuzz::split_line(fuzz::text_of(data, size));
  auto [path_text, scope_text] = fuzz::split_line(rest);
  std::filesystem::path path = std::filesystem::path(std::string(path_text)).lexically_normal();
  const bool checkable = path.is_absolute() && path_text.find('\0') == std::string_view::npos;
  if (checkable && path.native().size() > 1 && path.native().ends_with('/')) path = path.parent_path();

  if (auto glob = PathGlob::compile(glob_text, vars); glob && checkable) {
    const bool hit = glob->matches(path);
    // The literal folders before the first wildcard bound everything the glob admits.
    std::string_view lit = glob_text;
    if (auto star = lit.find('*'); star != std::string_view::npos) lit = lit.substr(0, star);
    if (hit && lit.starts_with('/') && lit.find('$') == std::string_view::npos) {
      auto slash = lit.rfind('/');
      std::filesystem::path root = std::string(lit.substr(0, slash == 0 ? 1 : slash));
      root = root.lexically_normal();
      if (!root.has_filename() && root != root.root_path()) root = root.parent_path();
      auto rel = path.lexically_relative(root);
      FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
    }
  }

  auto scope_json = parse_json(scope_text);
  if (!scope_json || !scope_json->is_object()) return 0;
  Json allow = scope_json->value("allow", Json::array());
  Json deny = scope_json->value("deny", Json::array());
  auto scope = CommandScope::compile(allow, deny, vars);
  if (!scope) return 0;
  if (checkable) (void)scope->path(path);
  if (auto url = parse_url(path_text)) (void)scope->url(*url);
  bool denied = false;
  if (const auto* p = scope->program(path_text, denied)) FUZZ_CHECK(!denied && p->name == path_text);
  return 0;
}
