#pragma once
// The embedding model installer: downloads a zip archive with the shared resumable download and
// extracts the model and tokenizer files, flattened, into the local model folder, from which the
// embedding manager loads the model next.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/download.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"
#include "core/zip_extract.hpp"

namespace orbitane::kb {

// The archive's file names taken (the last component of an entry's name, byte for byte); every
// other entry is skipped.
inline constexpr std::string_view kModelFileNames[] = {
    "model.onnx",  "model_optimized.onnx", "model_quantized.onnx",  "tokenizer.json",
    "config.json", "special_tokens_map.json", "tokenizer_config.json", "vocab.txt",
};

// The name of the partial archive in the user's temporary folder.
inline constexpr std::string_view kArchiveName = "bge-model.zip";

struct InstallOptions {
  std::filesystem::path target_dir;  // where the files go
  std::filesystem::path archive;     // the partial archive, kept between calls while incomplete
  // Client settings, waits and limits of the download. The installer sets its own log lines and
  // archive check on top, and uses no cancel token.
  download::Settings download;
  // The most the model files may unpack to.
  zip::ExtractLimits limits;
  // The archive's SHA-256 (64 hexadecimal digits) when the catalogue names one: a downloaded
  // archive of another digest is deleted and nothing is extracted.
  std::optional<std::string> sha256;
};

inline constexpr std::string_view kArchiveDigestMismatch = "知识库模型包校验失败，已删除下载的文件";
inline constexpr std::string_view kBadArchiveDigest = "非法的知识库模型包校验值";

// The installer's download parameters: User-Agent "Mozilla/5.0", connect 10 s, read 30 s, TCP
// keep-alive 120 s, up to 10 redirects; 3 retries waiting 2, 4, 8 s; a partial archive older than
// 24 hours is started over.
download::Settings install_download_settings();

// local_model_dir() and kArchiveName in paths::user_temp_dir(), with the settings above. Fails
// when the private temporary folder cannot be made ("创建文件失败: {}").
Result<InstallOptions> default_install_options();

// Downloads `url` and extracts the model. Sends "starting", "downloading:"p, "extracting",
// "completed". Answers "安装完成", or "Stopped" when the channel is gone (the partial archive is
// kept for a later call); fails with the texts of the installer (download, archive, file errors).
// Blocking: run it on the blocking pool.
Result<std::string> install_rag_engine(const std::string& url, ProgressChannel& progress, const InstallOptions& options);

}  // namespace orbitane::kb
