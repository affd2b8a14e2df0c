#pragma once
// The page assets a backend serves to its windows, looked up by their exact URL path
// ("/index.html"), and the scripts the shell puts first into every page.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbitane::shell {

struct AssetLookup {
  enum class Status { found, missing, damaged };
  Status status = Status::missing;
  std::string mime;   // found: the Content-Type to send
  std::string bytes;  // found: the asset's plain bytes
  std::string error;  // damaged: what is wrong with the stored asset, for the log
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The asset at `path` (beginning with "/"), in a buffer of its own on every call: missing when
  // no asset has exactly that path, damaged when the stored form cannot be read back. Thread-safe.
  virtual AssetLookup get(std::string_view path) const = 0;
};

struct Asset {
  std::string mime;
  std::string bytes;
};

// Plain assets in memory, keyed by path with or without the leading "/" ("index.html").
class AssetTable final : public AssetSource, public std::map<std::string, Asset, std::less<>> {
 public:
  AssetLookup get(std::string_view path) const override;
};

// The page at the URL path `path` ("/index.html"): from the folder `pages_dir` when one is given
// (never a file outside it), else from `assets` (missing when there are none).
AssetLookup find_page(const AssetSource* assets, const std::optional<std::filesystem::path>& pages_dir,
                      std::string_view path);

// The policies listed in "/__policy.json" of the page source (an object of URL path -> policy
// text); empty when there is none or it cannot be read (logged).
std::map<std::string, std::string, std::less<>> page_policies(const AssetSource* assets,
                                                              const std::optional<std::filesystem::path>& pages_dir);

// The media type of a file, by its extension.
std::string mime_for(const std::filesystem::path& p);

// The origin of a window's page address: scheme and authority of an absolute address, empty
// (the backend's own) for a page of the application ("index.html").
std::string origin_of(std::string_view url);

// A random secret of 48 hex digits (tokens, keys), from the kernel's generator.
std::string random_token();

// `html` with `scripts` (the texts of classic scripts) inlined before its first <script> or its
// </head>, whichever comes first, else at its start, so that they run before any script of the
// page.
std::string with_init_scripts(std::string_view html, const std::vector<std::string>& scripts);

}  // namespace orbitane::shell
