// app_lookup {name}: the installed application a name means, with who installed it. A name equal
// to an application's name (any of its translations), id or program counts first; only without
// such a match do names that contain it or are contained in it count. Entries of one package are
// one candidate. One candidate: "found"; several: "ambiguous", listing them all (nothing is
// picked for the caller); none: "not_found". Answers {status, query, exact, candidates [{name, id,
// file, kind, package, version, essential, priority}], message}.
#include <set>

#include "core/desktop_entry.hpp"
#include "core/utf8.hpp"
#include "desktop/app_catalogue.hpp"
#include "desktop/app_owner.hpp"
#include "desktop/skill_op_bodies.hpp"

namespace orbitane::desktop::ops {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string_view s) { return utf8::to_lower(utf8::trim_space(s)); }

bool exact_match(const AppEntry& a, const std::string& q) {
  if (lower(a.name) == q || lower(a.id) == q) return true;
  for (const auto& [locale, n] : a.names) {
    if (lower(n) == q) return true;
  }
  // The id's last part ("org.gnome.Calculator" -> "calculator") and the program's name.
  auto dot = a.id.rfind('.');
  if (dot != std::string::npos && lower(a.id.substr(dot + 1)) == q) return true;
  if (auto args = desktop_entry::exec_arguments(a.exec); args && !args->empty()) {
    if (lower(fs::path(args->front()).filename().string()) == q) return true;
  }
  return false;
}

bool related(std::string_view name, const std::string& q) {
  const std::string n = lower(name);
  return !n.empty() && (n.find(q) != std::string::npos || (utf8::length(n) >= 2 && q.find(n) != std::string::npos));
}

bool fuzzy_match(const AppEntry& a, const std::string& q) {
  if (related(a.name, q)) return true;
  for (const auto& [locale, n] : a.names) {
    if (related(n, q)) return true;
  }
  return false;
}

}  // namespace

Result<OrderedJson> app_lookup(SkillOpEnv& env, const OpArgs& args) {
  std::string q = lower(args.text("name"));
  for (std::string_view suffix : {".exe", ".desktop"}) {
    if (q.ends_with(suffix)) q.resize(q.size() - suffix.size());
  }
  if (q.empty()) return fail_text("app_lookup: missing required argument name");
  auto apps = read_app_catalogue(env);
  if (!apps) return std::unexpected(apps.error());
  std::vector<const AppEntry*> hits;
  for (const auto& a : *apps) {
    if (exact_match(a, q)) hits.push_back(&a);
  }
  const bool exact = !hits.empty();
  if (!exact) {
    for (const auto& a : *apps) {
      if (fuzzy_match(a, q)) hits.push_back(&a);
    }
  }
  OrderedJson candidates = OrderedJson::array();
  std::set<std::pair<std::string, std::string>> owners;
  std::string listed;
  for (const AppEntry* a : hits) {
    if (auto t = env.check_time(); !t) return std::unexpected(t.error());
    AppOwner owner = owner_of(env, *a);
    // Entries of one package are one candidate; entries nobody owns stand each for itself.
    auto key = owner.kind == "unknown" ? std::pair{owner.kind, a->file.string()} : std::pair{owner.kind, owner.package};
    if (!owners.insert(key).second) continue;
    OrderedJson c = OrderedJson::object();
    c["name"] = a->name;
    c["id"] = a->id;
    c["file"] = utf8::lossy(a->file.native());
    c["kind"] = owner.kind;
    c["package"] = utf8::lossy(owner.package);
    c["version"] = owner.version;
    c["essential"] = owner.essential;
    c["priority"] = owner.priority;
    candidates.push_back(std::move(c));
    listed += (listed.empty() ? "" : ", ") + a->name + (owner.package.empty() ? "" : " (" + utf8::lossy(owner.package) + ")");
  }
  OrderedJson o = OrderedJson::object();
  const std::string shown = utf8::lossy(args.text("name"));
  o["status"] = candidates.empty() ? "not_found" : candidates.size() == 1 ? "found" : "ambiguous";
  o["query"] = shown;
  o["exact"] = exact;
  o["message"] = candidates.empty()     ? fmt::format("未找到应用「{}」", shown)
                 : candidates.size() == 1 ? fmt::format("找到应用「{}」", listed)
                                          : fmt::format("「{}」匹配到多个应用: {}。请指明要卸载哪一个。", shown, listed);
  o["candidates"] = std::move(candidates);
  return o;
}

}  // namespace orbitane::desktop::ops
