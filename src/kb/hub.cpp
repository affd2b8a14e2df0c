#include "kb/hub.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "kb/model_files.hpp"

namespace orbitane::kb {
namespace fs = std::filesystem;
namespace {

std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

struct CurlDeleter { void operator()(CURL* c) const { curl_easy_cleanup(c); } };
struct FileCloser { void operator()(std::FILE* f) const { std::fclose(f); } };

constexpr std::string_view kOptionalFiles[] = {"config.json", "special_tokens_map.json", "tokenizer_config.json"};

}  // namespace

Status fetch_to_file(const std::string& url, const fs::path& path) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  fs::path part = path;
  part += ".part-" + uuid_v4();
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(part.c_str(), "wb"));
  if (!file) return fail("{}: cannot create {}", url, part.string());
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("{}: cannot start the HTTP client", url);

  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Mozilla/5.0");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);  // a transfer stalled for 30 s fails
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, file.get());
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  bool closed = std::fclose(file.release()) == 0;

  std::error_code ec;
  auto discard = [&] { fs::remove(part, ec); };
  if (rc != CURLE_OK) {
    discard();
    return fail("{}: {}", url, error[0] ? error : curl_easy_strerror(rc));
  }
  if (status < 200 || status > 299) {
    discard();
    return fail("{}: HTTP {}", url, status);
  }
  if (!closed) {
    discard();
    return fail("{}: cannot write {}", url, part.string());
  }
  fs::rename(part, path, ec);
  if (ec) {
    discard();
    return fail("{}: cannot write {}: {}", url, path.string(), ec.message());
  }
  return {};
}

Result<fs::path> ensure_cached(const CatalogueModel& model, std::string_view endpoint, const fs::path& cache_root) {
  std::string folder(model.repo);
  for (auto pos = folder.find('/'); pos != std::string::npos; pos = folder.find('/', pos + 2))
    folder.replace(pos, 1, "--");
  fs::path dir = cache_root / folder;
  if (entry_exists(dir / "model.onnx") && entry_exists(dir / "tokenizer.json")) return dir;

  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  if (endpoint.empty()) return fail("no model hub endpoint is set for {} (set a download mirror)", model.name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create the model cache {}: {}", dir.string(), ec.message());

  std::string base = fmt::format("{}/{}/resolve/main/", endpoint, model.repo);
  log::outf("[EmbeddingManager] Downloading {} into {}", model.name, quoted_path(dir));
  const std::pair<std::string_view, std::string_view> required[] = {{model.onnx_file, "model.onnx"},
                                                                     {"tokenizer.json", "tokenizer.json"}};
  for (auto [remote, local] : required) {
    if (entry_exists(dir / local)) continue;
    if (auto r = fetch_to_file(base + std::string(remote), dir / local); !r) return fail_text(r.error());
  }
  for (auto name : kOptionalFiles) {
    if (entry_exists(dir / name)) continue;
    (void)fetch_to_file(base + std::string(name), dir / name);  // optional: absent files read as empty
  }
  return dir;
}

}  // namespace orbitane::kb
