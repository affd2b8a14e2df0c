#pragma once
// The in-memory desktop-integration services: each records its calls and fails when told to.
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/association_notifier.hpp"
#include "platform/deep_links.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/program_info.hpp"
#include "platform/sim/sim_recorder.hpp"

namespace orbitane::platform {

// Records "associations_changed".
class SimAssociationNotifier final : public AssociationNotifier, public SimRecorder {
 public:
  void associations_changed() override;
};

// Records "register_scheme <scheme> <program>"; failure by "register_scheme", target the scheme.
class SimDeepLinks final : public DeepLinks, public SimRecorder {
 public:
  Status register_scheme(const DeepLinkHandler& handler) override;
};

// Records "install_file_type <extension> <mime_type> <program>"; failure by "install_file_type".
class SimDesktopEntries final : public DesktopEntries, public SimRecorder {
 public:
  Status install_file_type(const FileTypeEntry& entry) override;
  // Records "write_launcher <file> <program> <args...>" (blank-separated); failure by
  // "write_launcher".
  Status write_launcher(const std::filesystem::path& file, const LauncherEntry& entry) override;
};

// Answers the path it was given ("/opt/orbitane/orbitane" at first); records "executable_path";
// failure by "executable_path".
class SimProgramInfo final : public ProgramInfo, public SimRecorder {
 public:
  Result<std::filesystem::path> executable_path() const override;
  void set_executable_path(std::filesystem::path p);

 private:
  mutable std::mutex path_mu_;
  std::filesystem::path path_ = "/opt/orbitane/orbitane";
};

std::shared_ptr<AssociationNotifier> make_sim_association_notifier();
std::shared_ptr<DeepLinks> make_sim_deep_links();
std::shared_ptr<DesktopEntries> make_sim_desktop_entries();
std::shared_ptr<ProgramInfo> make_sim_program_info();

}  // namespace orbitane::platform
