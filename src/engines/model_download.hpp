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

// download_model {modelId, downloadUrl, filename, dataRoot?, onProgress}: downloads into
// models_dir / modelId / filename, continuing a partial file of the same address that is at most
// 48 hours old. Sends "starting", "downloading:"p, "completed". Answers "下载完成", "Cancelled" or
// "Stopped"; a second download of a model id that is downloading is refused. Blocking: a long job.
Result<Json> download_model(const EngineSettings& settings, const std::string& model_id, const std::string& url,
                            const std::string& filename, const std::optional<std::string>& data_root,
                            ProgressChannel& progress);

// cancel_model_download {modelId}: asks the running download of that id to stop; answers
// "Cancellation requested" whether one runs or not.
Result<Json> cancel_model_download(const std::string& model_id);

}  // namespace orbitane::engines
