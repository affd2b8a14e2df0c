#pragma once
// Model-hub downloads into a local cache. The endpoint is a parameter: callers pass the mirror
// setting instead of the process environment, which other threads may be reading.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "kb/model_catalog.hpp"

namespace orbitane::kb {

// GETs url (http or https, redirects followed) into path, through a temporary file beside it, so a
// broken transfer never leaves a partial file at path. Errors: "{url}: HTTP {status}" or
// "{url}: {transport error}".
Status fetch_to_file(const std::string& url, const std::filesystem::path& path);

// Age past which a partial download file in the cache counts as abandoned.
inline constexpr std::chrono::hours kStalePartAge{24};

// The folder of the catalogue model in cache_root, holding at least "model.onnx" and
// "tokenizer.json". Files already there are used as they are; missing ones are fetched from
// "{endpoint}/{repo}/resolve/main/{file}", after partial files older than kStalePartAge are
// removed from the folder. The optional tokenizer and configuration files are
// fetched when the model is, and may be absent afterwards. Blocks for the whole download.
Result<std::filesystem::path> ensure_cached(const CatalogueModel& model, std::string_view endpoint,
                                            const std::filesystem::path& cache_root);

// Whether the folder of the catalogue model in cache_root already holds "model.onnx" and
// "tokenizer.json" (nothing is fetched).
bool is_cached(const CatalogueModel& model, const std::filesystem::path& cache_root);

}  // namespace orbitane::kb
