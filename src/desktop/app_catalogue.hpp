#pragma once
// The installed applications as the desktop's menus know them: the desktop entries of the
// user's and the system's XDG data folders and of the flatpak and snap exports, the first of an id
// winning (the user's own over the system's), those marked hidden or not for display left out.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "desktop/skill_ops.hpp"

namespace orbitane::desktop {

struct AppEntry {
  std::string id;    // "org.gnome.Calculator" (the desktop file id without ".desktop")
  std::string name;  // Name
  std::map<std::string, std::string> names;  // Name[locale] by locale ("zh_CN")
  std::string generic_name;
  std::vector<std::string> keywords;  // Keywords and every Keywords[locale]
  std::string exec;
  std::vector<std::string> mime_types;  // MimeType
  std::string icon;
  std::filesystem::path file;
  std::string source;  // "user", "system", "flatpak", "snap"
};

// Every application of the places' application folders. Error: the deadline passed.
Result<std::vector<AppEntry>> read_app_catalogue(const SkillOpEnv& env);

// A desktop file's entry (id and source given); none when it is no application to show.
std::optional<AppEntry> read_app_entry(const std::filesystem::path& file, std::string id, std::string source);

}  // namespace orbitane::desktop
