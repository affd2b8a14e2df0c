#include "context/permissions.hpp"

namespace orbitane::context {

std::string_view permission_set_name(PermissionSet set) {
  switch (set) {
    case PermissionSet::internal_app:
      return "allow-internal-app-commands";
    case PermissionSet::onboarding:
      return "allow-onboarding-environment-commands";
    case PermissionSet::applet:
      return "allow-applet-custom-commands";
    case PermissionSet::lifecycle:
      return "allow-app-lifecycle-commands";
  }
  return {};
}

bool is_asset_origin(std::string_view origin) {
  return origin == "http://asset.localhost" || origin.starts_with("asset://");
}

bool glob_match(std::string_view pattern, std::string_view label) {
  // Iterative match with one backtrack point: the last `*` seen.
  std::size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (p < pattern.size() && pattern[p] == label[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

SetMask granted_sets(std::string_view window_label, PageKind page) {
  SetMask granted = kNoSets;
  for (const auto& cap : kCapabilities) {
    bool page_ok = (page == PageKind::local && cap.local_pages) || (page == PageKind::asset && cap.asset_pages);
    if (page_ok && glob_match(cap.window_pattern, window_label)) granted |= cap.grants;
  }
  return granted;
}

std::string not_allowed_text(std::string_view command) {
  std::string s = "Command ";
  s += command;
  s += " not allowed by ACL";
  return s;
}

shell::AccessCheck make_access_check(std::function<SetMask(std::string_view command)> sets_of,
                                     std::function<PageKind(std::string_view origin)> page_of) {
  return [sets_of = std::move(sets_of),
          page_of = std::move(page_of)](const shell::Invoke& inv) -> std::optional<std::string> {
    SetMask listed = sets_of(inv.command);
    if ((listed & granted_sets(inv.window_label, page_of(inv.origin))) != 0) return std::nullopt;
    return not_allowed_text(inv.command);
  };
}

}  // namespace orbitane::context
