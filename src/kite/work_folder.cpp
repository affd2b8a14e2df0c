#include "kite/work_folder.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "core/os_error.hpp"
#include "core/uuid.hpp"

namespace orbitane::kite {
namespace fs = std::filesystem;

Result<fs::path> make_private_folder(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail_text(os_error_text(ec));
  fs::path dir = parent / (std::string(prefix) + uuid_v4());
  if (::mkdir(dir.c_str(), 0700) != 0) return fail_text(os_error_text(errno));
  return dir;
}

Result<WorkFolder> WorkFolder::make(const fs::path& parent, std::string_view prefix) {
  auto dir = make_private_folder(parent, prefix);
  if (!dir) return std::unexpected(dir.error());
  return WorkFolder(std::move(*dir));
}

WorkFolder::WorkFolder(WorkFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }

WorkFolder::~WorkFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace orbitane::kite
