#pragma once
// Saving an edited mini-app page: rewriting its package with the new page and pictures
// (update_kite_app_content), or writing a plain page and copying the pictures beside it
// (write_applet_html). Both block on file work: call them from the blocking pool.
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "kite/applet_windows.hpp"

namespace orbitane::kite {

// One picture the saved page refers to as "assets/" + name, with the bytes of the file at `path`.
struct NewAsset {
  std::string name;
  std::string path;

  // An object with the string fields "name" and "path" (others ignored), or an array of exactly
  // these two strings. The error is the reason ("missing field `path`", "invalid length 1,
  // expected struct NewAsset with 2 elements", ...).
  static Result<NewAsset> from_json(const Json& v);
};

// Answers "应用更新成功". The package keeps every entry but "index.html" and the old pictures that
// the new ones replace (exact names), each with its own compression method and bytes, followed by
// the new page and the new pictures. The new package is written beside the old one and renamed
// over it, so a failure leaves the old package as it was. A confined caller may rewrite only its
// own package, with pictures from its own folder.
Result<std::string> update_kite_app_content(const Caller& caller, const std::string& kite_path,
                                            const std::string& updated_html, const std::vector<NewAsset>& new_assets);

// Answers "写入成功". Writes the page (replacing it whole, in one step), then copies each picture
// into the folder "assets" beside it under its name, which must be a plain file name. A confined
// caller may write only its own page (or a page in its own unpack folder), with pictures from its
// own folder.
Result<std::string> write_applet_html(const Caller& caller, const std::string& path, const std::string& content,
                                      const std::vector<NewAsset>& new_assets);

}  // namespace orbitane::kite
