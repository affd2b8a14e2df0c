#pragma once
// The ".kite" package: a zip archive holding "manifest.json" (the mini-app's configuration),
// "index.html" (its page, when it has one), "assets/…" (the page's resource files), "env.json" (the
// vector width of the knowledge data) and "kb_data/…" (the project's session folder without the
// user's files). A ".kite" file that is not a zip at all is a V1 package: the configuration alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbitane::kite {

inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kPageEntry = "index.html";
inline constexpr std::string_view kAssetsPrefix = "assets/";
inline constexpr std::string_view kEnvEntry = "env.json";
inline constexpr std::string_view kDataPrefix = "kb_data/";

// The Unix mode bits of every entry the packer writes (folders add the directory type bit).
inline constexpr std::uint32_t kEntryMode = 0755;

// The project a manifest belongs to: in its top-level object "manifest", the first of the keys
// "kbProjectId", "project_id", "id" whose value is a JSON string (the empty string counts). None
// when the text is no JSON object, has no "manifest" object or none of the keys holds a string.
std::optional<std::string> project_id_of_manifest(std::string_view manifest_text);

// The environment record: {"embedding_dimension":N}, without spaces.
std::string environment_record(std::size_t width);

// The width an environment record states: a non-negative integer under "embedding_dimension";
// none for anything else (no JSON, a float such as 768.0, a text).
std::optional<std::size_t> width_of_environment(std::string_view text);

// The largest "manifest.json" or "env.json" read into memory.
inline constexpr std::size_t kMaxRecordBytes = 16u << 20;

}  // namespace orbitane::kite
