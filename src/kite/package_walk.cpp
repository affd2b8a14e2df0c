/*
 * Walks a folder tree and hands each entry that is not a link to a callback, named relative to the
 * root in the "/" form of package entries.
 */
#include "kite/package_walk.hpp"

#include "core/utf8.hpp"

namespace orbitane::kite {
namespace fs = std::filesystem;

std::string entry_name_of(const fs::path& relative) {
  std::string out;
  for (const auto& part : relative) {
    if (!out.empty()) out += '/';
    out += utf8::lossy(part.string());
  }
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

void walk_folder(const fs::path& root, const std::function<void(const fs::directory_entry&, const std::string&)>& visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    // Kept apart from ec, which ends the loop: a failed type query must not stop the walk.
    std::error_code type_ec;
    if (e.is_symlink(type_ec)) continue;
    visit(e, entry_name_of(e.path().lexically_relative(root)));
  }
}

}  // namespace orbitane::kite
