/*
 * Serves files from a table of records and one block of Brotli streams. A lookup finds the record
 * by binary search, checks that its stream lies inside the block, and decompresses it into a new
 * string, so requests share only read-only data. The store holds views and copies neither table
 * nor block.
 */
#include "context/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "context/generated_assets.hpp"

namespace orbitane::context {

EmbeddedAssets::EmbeddedAssets(std::span<const AssetRecord> records, std::string_view blob)
    : records_(records), blob_(blob) {}

const AssetRecord* EmbeddedAssets::find(std::string_view path) const {
  // Works only while the table is sorted by path in byte order; an unsorted one would make
  // existing entries look missing.
  auto it = std::lower_bound(records_.begin(), records_.end(), path,
                             [](const AssetRecord& r, std::string_view p) { return r.path < p; });
  return it != records_.end() && it->path == path ? &*it : nullptr;
}

shell::AssetLookup EmbeddedAssets::get(std::string_view path) const {
  const AssetRecord* r = find(path);
  if (!r) return {};
  shell::AssetLookup out;
  // Set ahead of the checks, so each early return below reports damage.
  out.status = shell::AssetLookup::Status::damaged;
  // Subtracting rather than adding offset and size avoids wrap-around; the first test keeps the
  // subtraction from going below zero.
  if (r->offset > blob_.size() || r->size > blob_.size() - r->offset) {
    out.error = "stream lies outside the table";
    return out;
  }
  // One byte of room beyond the recorded size tells a stream that decodes too long.
  std::string plain(r->plain_size + 1, '\0');
  // Capacity on the way in, decoded length on the way out. With a recorded size of 100, a stream
  // of 101 plain bytes decodes but fails the length test, and a longer one runs out of room.
  std::size_t written = plain.size();
  auto rc = BrotliDecoderDecompress(r->size, reinterpret_cast<const std::uint8_t*>(blob_.data() + r->offset), &written,
                                    reinterpret_cast<std::uint8_t*>(plain.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || written != r->plain_size) {
    out.error = rc != BROTLI_DECODER_RESULT_SUCCESS ? "Brotli stream does not decode"
                                                    : "Brotli stream decodes to the wrong size";
    return out;
  }
  plain.resize(written);
  out.status = shell::AssetLookup::Status::found;
  out.mime = std::string(r->mime);
  out.bytes = std::move(plain);
  return out;
}

void EmbeddedAssets::iter(const std::function<void(std::string_view, std::string_view)>& f) const {
  for (const auto& r : records_) {
    bool inside = r.offset <= blob_.size() && r.size <= blob_.size() - r.offset;
    // A record outside the block is still reported, with empty bytes.
    f(r.path, inside ? blob_.substr(r.offset, r.size) : std::string_view{});
  }
}

std::vector<CspHash> EmbeddedAssets::csp_hashes(std::string_view) const {
  std::vector<CspHash> out;
  for (const auto& r : records_) {
    if (!r.hash.empty()) out.push_back({r.hash, HashKind::script});
  }
  return out;
}

std::shared_ptr<const EmbeddedAssets> compiled_assets() {
  // Built on first use, and only once even under concurrent calls.
  static const auto store = std::make_shared<const EmbeddedAssets>(
      std::span<const AssetRecord>(generated::kAssetRecords, generated::kAssetRecordCount),
      std::string_view(generated::asset_blob(), generated::asset_blob_size()));
  return store;
}

std::span<const std::string_view> global_api_script_paths() {
  static constexpr std::array<std::string_view, 12> kPaths = {
      "/__api/core.js",         "/__api/autostart.js",       "/__api/deep-link.js", "/__api/dialog.js",
      "/__api/fs.js",           "/__api/global-shortcut.js", "/__api/http.js",      "/__api/log.js",
      "/__api/notification.js", "/__api/opener.js",          "/__api/shell.js",     "/__api/sql.js"};
  return kPaths;
}

}  // namespace orbitane::context
