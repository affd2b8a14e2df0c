/*
 * Walks the application folders in order and turns each shown desktop file into an AppEntry.
 * read_app_catalogue() derives the id from the path and drops repeats, while read_app_entry()
 * parses one file and decides whether it is to be shown. Folder order matters: it settles which
 * entry wins and which source label a folder gets.
 */
#include "desktop/app_catalogue.hpp"

#include <set>

#include "core/desktop_entry.hpp"
#include "core/utf8.hpp"

namespace orbitane::desktop {
namespace fs = std::filesystem;
namespace {

std::string source_of(const fs::path& dir, bool first) {
  const std::string d = dir.string();
  // The path is tested before the position, so an export folder keeps its own label even when it
  // comes first.
  if (d.find("flatpak/exports") != std::string::npos) return "flatpak";
  if (d.find("snapd/desktop") != std::string::npos) return "snap";
  return first ? "user" : "system";
}

// Appends to `out` without blanks or duplicates: "a; b;;a" adds "a" and "b". Calls for several
// locales can therefore share one list.
void split_keywords(std::string_view v, std::vector<std::string>& out) {
  while (!v.empty()) {
    auto semi = v.find(';');
    std::string_view k = utf8::trim_space(v.substr(0, semi));
    if (!k.empty() && std::ranges::find(out, k) == out.end()) out.emplace_back(k);
    if (semi == std::string_view::npos) break;
    v.remove_prefix(semi + 1);
  }
}

}  // namespace

std::optional<AppEntry> read_app_entry(const fs::path& file, std::string id, std::string source) {
  auto text = desktop_entry::read_file(file);
  if (!text) return std::nullopt;
  AppEntry a;
  a.id = std::move(id);
  a.file = file;
  a.source = std::move(source);
  bool application = false;
  for (auto& [key, value] : desktop_entry::group(*text)) {
    if (key == "Type") application = value == "Application";
    if ((key == "Hidden" || key == "NoDisplay") && value == "true") return std::nullopt;
    if (key == "Name") a.name = utf8::lossy(value);
    // For "Name[zh_CN]", 11 characters long, substr(5, 5) gives "zh_CN".
    if (key.starts_with("Name[") && key.ends_with(']')) a.names[key.substr(5, key.size() - 6)] = utf8::lossy(value);
    if (key == "GenericName") a.generic_name = utf8::lossy(value);
    if (key == "Keywords" || key.starts_with("Keywords[")) split_keywords(utf8::lossy(value), a.keywords);
    if (key == "Exec") a.exec = utf8::lossy(value);
    if (key == "MimeType") split_keywords(utf8::lossy(value), a.mime_types);
    if (key == "Icon") a.icon = utf8::lossy(value);
  }
  // Type may come after other keys, so this is judged only once the whole group has been read.
  if (!application || a.name.empty()) return std::nullopt;
  return a;
}

Result<std::vector<AppEntry>> read_app_catalogue(const SkillOpEnv& env) {
  std::vector<AppEntry> out;
  std::set<std::string> seen;
  bool first = true;
  for (const auto& dir : env.places.application_dirs) {
    const std::string source = source_of(dir, first);
    first = false;
    std::error_code ec;
    // A folder that is missing or cannot be opened sets `ec`; the loop is then skipped and the
    // next folder follows.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // Depth counts from 0, so files down to depth 4 are read and folders at that depth are not
      // entered.
      if (it.depth() > 3) it.disable_recursion_pending();
      if (!it->is_regular_file(ec) || it->path().extension() != ".desktop") continue;
      if (auto t = env.check_time(); !t) return std::unexpected(t.error());
      // The id is the path below the folder with "/" as "-".
      std::string id = it->path().lexically_relative(dir).replace_extension().string();
      // "kde/viewer.desktop" thus gets the id "kde-viewer".
      std::ranges::replace(id, '/', '-');
      if (seen.contains(id)) continue;
      seen.insert(id);  // an earlier folder's entry wins, shown or not
      if (auto a = read_app_entry(it->path(), id, source)) out.push_back(std::move(*a));
    }
  }
  return out;
}

}  // namespace orbitane::desktop
