#pragma once
// A folder of this process's own below the temporary folder, "<prefix><uuid>", made with mode 0700
// so that what a package holds is readable by this user alone.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace orbitane::kite {

// Makes <parent>/<prefix><uuid>, the parent folders too. Error: the system's text.
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view prefix);

// A private folder removed with everything in it when the object goes.
class WorkFolder {
 public:
  static Result<WorkFolder> make(const std::filesystem::path& parent, std::string_view prefix);
  WorkFolder(WorkFolder&& o) noexcept;
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit WorkFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace orbitane::kite
