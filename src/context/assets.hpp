#pragma once
// The web interface compiled into the program: every page, script, style sheet and image as one
// Brotli stream, looked up by exact URL path and decompressed on every request (nothing is
// cached), with the content-security-policy hash of every script.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace orbitane::context {

enum class HashKind : std::uint8_t { script, style };

// A source expression: "'sha256-" + the Base64 of the SHA-256 of the plain bytes + "'".
struct CspHash {
  std::string_view value;
  HashKind kind;
};

// One stored asset: its path ("/index.html"), MIME type, where its Brotli stream lies in the
// blob, its plain size, and its script hash (empty when it is not a script).
struct AssetRecord {
  std::string_view path;
  std::string_view mime;
  std::size_t offset;
  std::size_t size;
  std::size_t plain_size;
  std::string_view hash;
};

class EmbeddedAssets final : public shell::AssetSource {
 public:
  // `records` are sorted by path and point into `blob`; both outlive the store.
  EmbeddedAssets(std::span<const AssetRecord> records, std::string_view blob);
  EmbeddedAssets(const EmbeddedAssets&) = delete;
  EmbeddedAssets& operator=(const EmbeddedAssets&) = delete;

  // Nothing to prepare for compiled-in assets.
  void setup() const {}
  // The plain bytes of the asset at `path`, decompressed into a fresh buffer: missing for a path
  // without an entry; damaged when the stream does not decode to exactly its recorded size (the
  // decoder never writes past that size). Thread-safe.
  shell::AssetLookup get(std::string_view path) const override;
  // Every entry as path and compressed bytes, in table order.
  void iter(const std::function<void(std::string_view path, std::string_view compressed)>& f) const;
  // The hashes of every script, followed by the page's own (no page has any): the same list for
  // any page, known or not.
  std::vector<CspHash> csp_hashes(std::string_view page) const;

  std::span<const AssetRecord> records() const { return records_; }
  const AssetRecord* find(std::string_view path) const;

 private:
  std::span<const AssetRecord> records_;
  std::string_view blob_;
};

// The interface as this program was built with it: the built pages, or, in a build without
// Node, the one page that says the interface was not built.
std::shared_ptr<const EmbeddedAssets> compiled_assets();

// The paths of the global API scripts, in the order they go into every page.
std::span<const std::string_view> global_api_script_paths();

}  // namespace orbitane::context
