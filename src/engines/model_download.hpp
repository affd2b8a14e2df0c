#pragma once
// Model downloads: one GGUF file into its model folder with the shared resumable download, with
// progress and a cancel request per model id.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"
#include "engines/engine_settings.hpp"

namespace orbitane::engines {

// Checks the address of a model download: an absolute URL ("非法的模型下载地址") whose scheme is
// http or https ("模型下载地址仅支持 http/https").
Status check_download_url(const std::string& url);

// The texts of a model file whose digest is not the catalogue's, and of a digest that is not one.
inline constexpr std::string_view kModelDigestMismatch = "模型文件校验失败，已删除损坏的文件";
inline constexpr std::string_view kBadModelDigest = "非法的模型校验值";

// download_model {modelId, downloadUrl, filename, dataRoot?, sha256?, onProgress}: downloads into
// models_dir / modelId / filename, continuing a partial file of the same address that is at most
// 48 hours old. With `sha256` (64 hexadecimal digits) the finished file must hash to it, else it
// is deleted and the call fails. Sends "starting", "downloading:"p, "completed". Answers
// "下载完成", "Cancelled" or "Stopped"; a second download of a model id that is downloading is
// refused. Blocking: a long job.
Result<Json> download_model(const EngineSettings& settings, const std::string& model_id, const std::string& url,
                            const std::string& filename, const std::optional<std::string>& data_root,
                            const std::optional<std::string>& sha256, ProgressChannel& progress);

// cancel_model_download {modelId}: asks the running download of that id to stop; answers
// "Cancellation requested" whether one runs or not.
Result<Json> cancel_model_download(const std::string& model_id);

}  // namespace orbitane::engines
