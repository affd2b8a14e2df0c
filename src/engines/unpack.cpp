/*
 * Unpacks a zip archive below a folder. The budget and the opened extraction are set up first,
 * then a callback turns an entry into a relative path, a kind and a mode, or skips it. A failure
 * to open or to extract is worded by the caller's texts and returned as an error.
 */
#include "engines/unpack.hpp"

#include <cstring>

namespace orbitane::engines {
namespace fs = std::filesystem;

mode_t file_mode(const zip::Entry& entry) {
  // One execute bit of owner, group or other is enough: 0100 gives 0755, while 0640 or an entry
  // without a Unix mode gives 0644.
  if (entry.unix_mode && (*entry.unix_mode & 0111)) return 0755;
  return 0644;
}

std::string unpack_error_text(const zip::ExtractError& e, const UnpackTexts& texts) {
  // A nonzero code is worded by the system; the extraction's own cause serves only when the code
  // is 0.
  const std::string cause = e.code ? std::strerror(e.code) : e.cause;
  switch (e.step) {
    case zip::ExtractStep::entry: return texts.entry(cause);
    case zip::ExtractStep::make_dir: return texts.make_dir(e.path, cause);
    case zip::ExtractStep::create_file: return texts.create_file(e.path, cause);
    case zip::ExtractStep::write_file:
    case zip::ExtractStep::budget: break;
  }
  return texts.write_file(e.path, cause);
}

Status unpack_tree(const zip::Archive& archive, const fs::path& dest, const zip::ExtractLimits& limits,
                   const UnpackTexts& texts) {
  zip::ExtractBudget budget(limits);
  auto into = zip::Extraction::open(dest, budget, true);
  if (!into) return fail_text(unpack_error_text(into.error(), texts));
  auto done = zip::extract_entries(archive, *into, [](const zip::Entry& e) -> std::optional<zip::Placement> {
    fs::path rel = zip::safe_relative_path(e.name);
    if (e.is_dir) return zip::Placement{rel, true};
    if (rel.empty()) return std::nullopt;  // nothing ordinary left of the name
    return zip::Placement{rel, false, file_mode(e)};
  });
  if (!done) return fail_text(unpack_error_text(done.error(), texts));
  return {};
}

}  // namespace orbitane::engines
