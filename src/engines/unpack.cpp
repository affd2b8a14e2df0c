#include "engines/unpack.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

namespace orbitane::engines {
namespace fs = std::filesystem;

std::expected<void, WriteError> write_entry(const zip::Archive& archive, std::uint64_t index, const fs::path& target,
                                            mode_t mode) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(WriteError{WriteStep::create, std::strerror(errno)});
  // An existing file keeps its old mode through O_CREAT: set the wanted one.
  (void)::fchmod(fd.get(), mode);
  if (auto r = archive.copy_to(index, fd.get()); !r) return std::unexpected(WriteError{WriteStep::copy, r.error()});
  if (::close(fd.release()) != 0) return std::unexpected(WriteError{WriteStep::copy, std::strerror(errno)});
  return {};
}

mode_t file_mode(const zip::Entry& entry) {
  if (entry.unix_mode && (*entry.unix_mode & 0111)) return 0755;
  return 0644;
}

Status unpack_tree(const zip::Archive& archive, const fs::path& dest, const UnpackTexts& texts) {
  for (std::uint64_t i = 0; i < archive.size(); ++i) {
    auto e = archive.entry(i);
    if (!e) return fail_text(texts.entry(e.error()));
    fs::path rel = zip::safe_relative_path(e->name);
    fs::path out = dest / rel;
    std::error_code ec;
    if (e->is_dir) {
      fs::create_directories(out, ec);
      if (ec) return fail_text(texts.make_dir(out, ec.message()));
      continue;
    }
    if (rel.empty()) continue;  // nothing ordinary left of the name
    fs::path parent = out.parent_path();
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return fail_text(texts.make_dir(parent, ec.message()));
    }
    if (auto w = write_entry(archive, i, out, file_mode(*e)); !w) {
      return fail_text(w.error().step == WriteStep::create ? texts.create_file(out, w.error().cause)
                                                           : texts.write_file(out, w.error().cause));
    }
  }
  return {};
}

}  // namespace orbitane::engines
