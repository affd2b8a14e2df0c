/*
 * Turns desktop-integration calls into recorder lines and passes on the recorder's status where
 * the interface returns one. The target given with a call lets a failure be set for a single
 * extension, launcher file or scheme. The program path is the one piece of state kept here, under
 * its own mutex.
 */
#include "platform/sim/services.hpp"

namespace orbitane::platform {

Status SimDesktopEntries::install_file_type(const FileTypeEntry& e) {
  return record("install_file_type " + e.extension + " " + e.mime_type + " " + e.program, "install_file_type",
                e.extension);
}

Status SimDesktopEntries::write_launcher(const std::filesystem::path& file, const LauncherEntry& e) {
  std::string call = "write_launcher " + file.string() + " " + e.program;
  for (const auto& a : e.args) call += " " + a;
  return record(std::move(call), "write_launcher", file.string());
}

Status SimDeepLinks::register_scheme(const DeepLinkHandler& h) {
  return record("register_scheme " + h.scheme + " " + h.program, "register_scheme", h.scheme);
}

// The interface returns nothing, so a failure set for this operation does not reach the caller.
void SimAssociationNotifier::associations_changed() { (void)record("associations_changed", "associations_changed"); }

// A set failure wins over the stored path. The path is copied under the lock, so a change from
// another thread cannot be seen half done.
Result<std::filesystem::path> SimProgramInfo::executable_path() const {
  if (auto st = record("executable_path", "executable_path"); !st) return fail_text(st.error());
  std::lock_guard lk(path_mu_);
  return path_;
}

void SimProgramInfo::set_executable_path(std::filesystem::path p) {
  std::lock_guard lk(path_mu_);
  path_ = std::move(p);
}

std::shared_ptr<AssociationNotifier> make_sim_association_notifier() {
  return std::make_shared<SimAssociationNotifier>();
}
std::shared_ptr<DeepLinks> make_sim_deep_links() { return std::make_shared<SimDeepLinks>(); }
std::shared_ptr<DesktopEntries> make_sim_desktop_entries() { return std::make_shared<SimDesktopEntries>(); }
std::shared_ptr<ProgramInfo> make_sim_program_info() { return std::make_shared<SimProgramInfo>(); }

}  // namespace orbitane::platform
