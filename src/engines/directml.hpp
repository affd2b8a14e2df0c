#pragma once
// The DirectML runtime library beside the executable: its version checked from the file's own
// version resource, and put in place from the ONNX Runtime download cache or from a downloaded
// archive.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"
#include "engines/engine_settings.hpp"

namespace orbitane::engines {

inline constexpr std::string_view kDirectmlName = "DirectML.dll";
inline constexpr std::uint64_t kCachedDirectmlMinSize = 10'000'000;

// The file version "a.b.c.d" of a PE file, or "unknown" when it has no readable version resource.
std::string file_version_string(const std::filesystem::path& file);

// Major 2 or more, or major 1 with a minor of at least 8 ("1.8.0.0", "1.15.2.0", "1.08" pass;
// "1.7.9.0", "unknown", "1" fail).
bool meets_minimum_version(std::string_view version);

// check_directml: {installed, version, needs_install, path} of DirectML.dll in `app_dir`, keys in
// that order.
Result<OrderedJson> check_directml(const std::filesystem::path& app_dir);

// The first directml.dll (any letter case) of more than 10,000,000 bytes in a depth-first walk of
// the cache folder; none when there is none.
std::optional<std::filesystem::path> find_cached_directml(const std::filesystem::path& cache_root);

// install_directml {onProgress}: "checking", then "installing", "completed" for a cached copy
// ("installed_from_cache"), or "downloading:0", "downloading:100", "installing", "completed" for
// the archive ("installed_from_nuget"). Failed sends are ignored.
Result<Json> install_directml(const EngineSettings& settings, const std::filesystem::path& app_dir,
                              ProgressChannel& progress);

}  // namespace orbitane::engines
