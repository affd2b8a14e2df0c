#pragma once
// The page assets a backend serves to its windows, looked up by their exact URL path
// ("/index.html"), and the scripts the shell puts first into every page.
#include <map>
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

// `html` with `scripts` (the texts of classic scripts) inlined before its first <script> or its
// </head>, whichever comes first, else at its start, so that they run before any script of the
// page.
std::string with_init_scripts(std::string_view html, const std::vector<std::string>& scripts);

}  // namespace orbitane::shell
