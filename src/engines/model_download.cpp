/*
 * Downloads one model file per call and lets another thread cancel it by model id. A download
 * checks its arguments, claims the id in a process-wide table, prepares the folder, runs the
 * shared downloader and then checks the digest if one was given. The table, behind one lock, is
 * the only link between a download and a cancel request: both find the same token under the id.
 * The claim must be given back on every way out, or that id would stay refused until the process
 * ends.
 */
#include "engines/model_download.hpp"

#include <map>
#include <memory>
#include <set>
#include <system_error>

#include <curl/curl.h>

#include "core/download.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "engines/model_files.hpp"

namespace orbitane::engines {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTag = "[ModelManager]";

// model_download_cancel_flags: one token per model id, never removed. `running` holds the ids
// whose download is under way, so two jobs never write one file.
struct Downloads {
  // Shared ownership lets a download keep its token after the lock is released.
  std::map<std::string, std::shared_ptr<CancelToken>> flags;
  std::set<std::string> running;
};

Guarded<Downloads>& model_downloads() {
  static Guarded<Downloads> d;
  return d;
}

// Claims the model id for one download and hands out its reset cancel token.
Result<std::shared_ptr<CancelToken>> begin(const std::string& id) {
  auto d = model_downloads().lock();
  if (!d) return fail_text(std::string(lock_error_text));
  if ((*d)->running.contains(id)) return fail("模型 {} 正在下载中", id);
  // The reset happens under the same lock that cancel_model_download takes. A cancel sent before
  // this point is wiped and does not stop the new download; one sent after it reaches the token
  // handed out here.
  auto& token = (*d)->flags[id];
  if (!token) token = std::make_shared<CancelToken>();
  token->reset();
  (*d)->running.insert(id);
  return token;
}

void end(const std::string& id) {
  if (auto d = model_downloads().lock()) (*d)->running.erase(id);
}

// The callbacks that name the model copy the id, so the returned Log does not depend on the
// caller's string staying alive.
download::Log model_log(const std::string& id) {
  download::Log l;
  l.stale = [id] { log::outf("{} 模型 {} 残留文件超过 48 小时，重新下载", kTag, id); };
  l.source_changed = [id] { log::outf("{} 模型 {} 残留文件来自其他下载地址，重新下载", kTag, id); };
  l.resume = [id](std::uint64_t held) { log::outf("{} 模型 {} 断点续传: 已下载 {} bytes", kTag, id, held); };
  l.range_ignored = [] { log::outf("{} 服务器不支持 Range 请求，从头下载", kTag); };
  l.not_complete = [id] { log::outf("{} 模型 {} 残留文件与服务器所述大小不符，从头下载", kTag, id); };
  l.connect_failed = [id](std::string_view cause, unsigned k, unsigned limit, std::chrono::milliseconds) {
    log::outf("{} 模型 {} 连接失败 ({}), 重试 {}/{}", kTag, id, cause, k, limit);
  };
  l.transfer_broken = [id](std::uint64_t idle, std::string_view cause) {
    log::outf("{} 模型 {} 传输中断 ({}s idle): {}", kTag, id, idle, cause);
  };
  l.retrying = [](std::uint64_t held, unsigned k, unsigned limit, std::chrono::milliseconds) {
    log::outf("{} 从 {} bytes 重试 {}/{}...", kTag, held, k, limit);
  };
  l.cancelled = [id] { log::outf("{} 模型 {} 下载已取消", kTag, id); };
  return l;
}

}  // namespace

Status check_download_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return fail_text("非法的模型下载地址");
  std::string scheme;
  bool ok = url.find('\0') == std::string::npos &&
            curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (ok) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = s;
    // The scheme is a separate allocation of curl's, already copied into `scheme`; it is freed
    // apart from the handle.
    curl_free(s);
  }
  curl_url_cleanup(u);
  if (!ok || scheme.empty()) return fail_text("非法的模型下载地址");
  for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (scheme != "http" && scheme != "https") return fail_text("模型下载地址仅支持 http/https");
  return {};
}

Result<Json> download_model(const EngineSettings& settings, const std::string& model_id, const std::string& url,
                            const std::string& filename, const std::optional<std::string>& data_root,
                            const std::optional<std::string>& sha256, ProgressChannel& progress) {
  if (auto r = check_model_id(model_id); !r) return std::unexpected(r.error());
  if (!is_valid_gguf_filename(filename)) return fail_text(std::string(kBadModelFileName));
  if (auto r = check_download_url(url); !r) return std::unexpected(r.error());
  if (sha256 && !sha256::is_hex_digest(*sha256)) return fail_text(std::string(kBadModelDigest));

  // Claimed only after all arguments have passed, and before anything on disk is touched, so a
  // refused second call cannot disturb the running one.
  auto token = begin(model_id);
  if (!token) return std::unexpected(token.error());
  // Gives the claim back on every return below. It is declared after a successful begin, so a
  // refused call does not release the claim of the download that holds it.
  struct Release {
    const std::string& id;
    ~Release() { end(id); }
  } release{model_id};

  const fs::path root = settings.models_dir(data_root);
  const fs::path folder = root / model_id;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("创建模型根目录失败: {}", ec.message());
  fs::create_directories(folder, ec);
  if (ec) return fail("创建模型目录失败: {}", ec.message());
  // Has to follow the creation of both folders, because resolving a path needs it to exist. It
  // also catches a model folder that is a symbolic link leading out of the root.
  if (auto r = ensure_path_within_root(root, folder); !r) return std::unexpected(r.error());
  const fs::path file = folder / filename;

  if (!progress.send(progress::starting())) return Json(std::string(kStopped));

  download::Settings s;
  s.client = settings.download_client(settings.model_connect_timeout, settings.model_read_timeout);
  s.stale_after = std::chrono::hours(48);
  s.attempt_limit = 5;
  s.retry_base = settings.retry_base;
  s.retry_cap = 4;
  // The local `token` keeps the cancel token alive for the whole run.
  s.cancel = token->get();
  s.log = model_log(model_id);
  auto finish = download::run(file, url, progress, std::move(s));
  if (!finish) return std::unexpected(finish.error());
  switch (finish->ending) {
    case download::Ending::complete:
    case download::Ending::too_small:  // no minimum size: not reached
      break;
    case download::Ending::cancelled: return Json(std::string(kCancelled));
    case download::Ending::stopped: return Json(std::string(kStopped));
    case download::Ending::no_response: return fail("下载失败: {}", finish->cause);
    case download::Ending::broken: return fail("下载中断: {}", finish->cause);
    case download::Ending::bad_status: return fail("下载失败: HTTP {}", finish->cause);
  }
  // Hashes the finished file from disk, since a continued download also holds bytes from an
  // earlier run. A file that cannot be read back counts as a mismatch and is removed too.
  if (sha256) {
    auto got = sha256::file_hex(file);
    if (!got || !sha256::same(*got, *sha256)) {
      log::errf("{} 模型 {} 文件校验失败: 期望 SHA-256 {}, 实际 {}", kTag, model_id, *sha256, got ? *got : got.error());
      fs::remove(file, ec);
      return fail_text(std::string(kModelDigestMismatch));
    }
  }
  // When this send fails the answer is "Stopped", yet the complete file stays in its folder.
  if (!progress.send(progress::completed())) return Json(std::string(kStopped));
  log::outf("{} 模型 {} 下载完成，文件: {}", kTag, model_id, log::quoted(file.string()));
  return Json("下载完成");
}

Result<Json> cancel_model_download(const std::string& model_id) {
  log::outf("{} 用户请求取消模型 {} 下载", kTag, log::quoted(model_id));
  auto d = model_downloads().lock();
  if (!d) return fail_text(std::string(lock_error_text));
  // Creates the token when the id has none, so the answer is the same for an unknown id. A token
  // cancelled while nothing runs is harmless to later downloads, as begin resets it.
  auto& token = (*d)->flags[model_id];
  if (!token) token = std::make_shared<CancelToken>();
  token->cancel();
  return Json("Cancellation requested");
}

}  // namespace orbitane::engines
