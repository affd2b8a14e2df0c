#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/registry.hpp"

namespace orbitane::platform {

// The per-user hive kept in one JSON file (by default "orbitane/registry/HKEY_CURRENT_USER.json"
// of the user's configuration folder). Each change rewrites the file whole (temporary file, then
// rename) under a lock file, so other processes see either the old store or the new one.
class LinuxRegistry final : public Registry {
 public:
  LinuxRegistry();  // the default hive file
  explicit LinuxRegistry(std::filesystem::path hive_file);
  Result<Handle> open_user_key(std::string_view path, RegistryAccess access) override;
  Result<Handle> create_key(Handle parent, std::string_view sub_path) override;
  Status set_default_value(Handle key, std::string_view value) override;
  void close_key(Handle key) override;
  Result<std::optional<std::string>> default_value(std::string_view path) override;
  const std::filesystem::path& hive_file() const { return file_; }

 private:
  struct Open {
    std::string path;
    RegistryAccess access;
  };
  std::filesystem::path file_;
  std::mutex mu_;
  Handle next_ = 1;
  std::map<Handle, Open> open_;
};

std::shared_ptr<Registry> make_linux_registry();

}  // namespace orbitane::platform
