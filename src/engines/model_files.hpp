#pragma once
// Local model files: one folder per model id below the models root, each holding a GGUF file.
// The rules that keep ids, file names and paths inside that root; listing and deleting models.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engines/engine_settings.hpp"
#include "engines/managed_engine_state.hpp"

namespace orbitane::engines {

inline constexpr std::string_view kBadModelId = "非法的模型标识，只允许字母、数字、点、横线和下划线";
inline constexpr std::string_view kBadModelFileName = "非法的模型文件名，只允许保存单个 .gguf 文件";
inline constexpr std::string_view kBadModelPath = "非法的模型路径";

// 1 to 128 bytes, each an ASCII letter or digit, ".", "-" or "_".
bool is_valid_model_id(std::string_view id);
// The same as a Status failing with kBadModelId.
Status check_model_id(std::string_view id);

// 1 to 180 bytes, no "..", ends with ".gguf" in any letter case with something before it, and a
// single path component (no "/", "\", NUL or drive prefix).
bool is_valid_gguf_filename(std::string_view name);

// Both paths resolved to their canonical form (they must exist); ok when the target lies at or
// below the root, compared component by component. Errors: "模型根目录校验失败: {}",
// "模型目标路径校验失败: {}", kBadModelPath.
Status ensure_path_within_root(const std::filesystem::path& root, const std::filesystem::path& target);

// "0 KB", "1.5 MB", "4.7 GB": KB whole, MB and GB with one decimal, units by the exact length.
std::string format_size(std::uint64_t bytes);

// The extension of a file name: what follows its last dot, when something stands before that dot.
std::string_view file_extension(std::string_view name);

// list_local_models {dataRoot?}: one record {id, filename, path, size_bytes, display_size} per
// model folder that holds a file with the extension "gguf" (the first in listing order). An
// absent root gives an empty array. Error: "读取模型目录失败: {}".
Result<OrderedJson> list_local_models(const EngineSettings& settings, const std::optional<std::string>& data_root);

// delete_local_model {modelId, dataRoot?}: removes the model folder. Answers "删除成功", or
// "模型不存在" when there is none. Refuses the model the inference server has loaded
// ("该模型正在运行中，请先停止引擎再删除") and any path outside the root.
Result<Json> delete_local_model(const EngineSettings& settings, ManagedEngineState& engine, const std::string& model_id,
                                const std::optional<std::string>& data_root);

}  // namespace orbitane::engines
