#pragma once
// The body of the embedding-model install command.
#include <string>

#include "core/json.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"
#include "kb/installer.hpp"

namespace orbitane::kb {

// Command plugin_kb_install_rag_engine, arguments {url, sha256?, onProgress}: installs the
// embedding model from the zip archive at `url` (of that digest, when given) into local_model_dir(). Answers the JSON string "安装完成", or
// "Stopped" when the channel is gone; fails with the installer's error text. Blocking (download and
// extraction): run it on the blocking pool.
inline Result<Json> plugin_kb_install_rag_engine(const std::string& url, const ProgressChannelPtr& on_progress,
                                                 const std::optional<std::string>& sha256 = std::nullopt) {
  if (!on_progress) return Json(std::string(kStopped));  // nobody to report to
  auto options = default_install_options();
  if (!options) return std::unexpected(options.error());
  options->sha256 = sha256;
  auto answer = install_rag_engine(url, *on_progress, *options);
  if (!answer) return std::unexpected(answer.error());
  return Json(*answer);
}

}  // namespace orbitane::kb
