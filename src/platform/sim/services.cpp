// The in-memory desktop-integration services: each records its calls and fails when told to.
#include "platform/association_notifier.hpp"
#include "platform/deep_links.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/program_info.hpp"

namespace orbitane::platform {

Status SimDesktopEntries::install_file_type(const FileTypeEntry& e) {
  return record("install_file_type " + e.extension + " " + e.mime_type + " " + e.program, "install_file_type",
                e.extension);
}

Status SimDeepLinks::register_scheme(const DeepLinkHandler& h) {
  return record("register_scheme " + h.scheme + " " + h.program, "register_scheme", h.scheme);
}

void SimAssociationNotifier::associations_changed() { (void)record("associations_changed", "associations_changed"); }

Result<std::filesystem::path> SimProgramInfo::executable_path() const {
  if (auto st = record("executable_path", "executable_path"); !st) return fail_text(st.error());
  std::lock_guard lk(path_mu_);
  return path_;
}

void SimProgramInfo::set_executable_path(std::filesystem::path p) {
  std::lock_guard lk(path_mu_);
  path_ = std::move(p);
}

}  // namespace orbitane::platform
