// default_app {mimeType}: the application the desktop opens a type with. The user's choice in
// the mimeapps.list files (the config folder's, then each application folder's, then the older
// defaults.list) counts first, its first entry that is an installed application winning; without
// one, of the installed applications that list the type the first by id. Answers {status ("found",
// "not_found"), mimeType, id, name, file}.
#include "core/desktop_entry.hpp"
#include "core/trim.hpp"
#include "core/utf8.hpp"
#include "desktop/app_catalogue.hpp"
#include "desktop/skill_op_bodies.hpp"

namespace orbitane::desktop::ops {
namespace fs = std::filesystem;
namespace {

// The ids a list file's "[Default Applications]" group gives `type`, in its order.
std::vector<std::string> listed_defaults(const fs::path& file, std::string_view type) {
  std::vector<std::string> ids;
  auto text = desktop_entry::read_file(file);
  if (!text) return ids;
  bool in_group = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.starts_with('[')) {
      in_group = line == "[Default Applications]";
      continue;
    }
    auto eq = line.find('=');
    if (!in_group || eq == std::string_view::npos || trim(line.substr(0, eq)) != type) continue;
    std::string_view v = line.substr(eq + 1);
    while (!v.empty()) {
      auto semi = v.find(';');
      std::string_view id = trim(v.substr(0, semi));
      if (id.ends_with(".desktop")) id.remove_suffix(8);
      if (!id.empty()) ids.emplace_back(id);
      if (semi == std::string_view::npos) break;
      v.remove_prefix(semi + 1);
    }
  }
  return ids;
}

}  // namespace

Result<OrderedJson> default_app(SkillOpEnv& env, const OpArgs& args) {
  const std::string type = std::string(trim(args.text("mimeType")));
  if (type.empty() || type.find('/') == std::string::npos) return fail("default_app: \"{}\" is not a media type", type);
  auto apps = read_app_catalogue(env);
  if (!apps) return std::unexpected(apps.error());
  auto by_id = [&](const std::string& id) -> const AppEntry* {
    auto it = std::ranges::find_if(*apps, [&](const AppEntry& a) { return a.id == id; });
    return it == apps->end() ? nullptr : &*it;
  };
  std::vector<fs::path> lists{env.places.config_home / "mimeapps.list"};
  for (const auto& dir : env.places.application_dirs) lists.push_back(dir / "mimeapps.list");
  for (const auto& dir : env.places.application_dirs) lists.push_back(dir / "defaults.list");
  const AppEntry* chosen = nullptr;
  for (const auto& list : lists) {
    for (const auto& id : listed_defaults(list, type)) {
      if ((chosen = by_id(id))) break;
    }
    if (chosen) break;
  }
  // Without a choice: of the applications listing the type, the first by id (folders list their
  // entries in no fixed order).
  const AppEntry* listing = nullptr;
  for (const auto& a : *apps) {
    if (std::ranges::find(a.mime_types, type) == a.mime_types.end()) continue;
    if (!listing || a.id < listing->id) listing = &a;
  }
  if (!chosen) chosen = listing;
  OrderedJson o = OrderedJson::object();
  o["status"] = chosen ? "found" : "not_found";
  o["mimeType"] = type;
  o["id"] = chosen ? chosen->id : "";
  o["name"] = chosen ? chosen->name : "";
  o["file"] = chosen ? utf8::lossy(chosen->file.native()) : "";
  return o;
}

}  // namespace orbitane::desktop::ops
