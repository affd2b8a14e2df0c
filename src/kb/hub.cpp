/*
 * Fetches the files of a catalogue model over HTTP into a cache folder named after its repository.
 * A folder counts as filled once the ONNX model and the tokenizer are both there, and then no
 * request is made. Otherwise old partial files are cleared, the missing required files are fetched
 * and must succeed, and the optional ones are tried with their failures ignored. Each transfer
 * goes to its own temporary file and is renamed to its final name only when complete, so the
 * presence of a name is enough to trust the entry.
 */
#include "kb/hub.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include <chrono>

#include "core/download.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "kb/model_files.hpp"

namespace orbitane::kb {
namespace fs = std::filesystem;
namespace {

struct FileCloser { void operator()(std::FILE* f) const { std::fclose(f); } };

constexpr std::string_view kOptionalFiles[] = {"config.json", "special_tokens_map.json", "tokenizer_config.json"};

// Partial files of downloads that were killed before they could clean up. Only old ones: a
// younger one may belong to a download that another process is running right now.
void remove_stale_parts(const fs::path& dir) {
  // An error, such as a folder that cannot be read, ends the sweep quietly, since the cleanup is
  // not needed for the download itself.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".part-") == std::string::npos) continue;
    // A file whose age cannot be read is kept.
    auto age = download::file_age(it->path());
    if (age && *age > kStalePartAge) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

Status fetch_to_file(const std::string& url, const fs::path& path) {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(30);
  auto client = http::Client::create(options);
  if (!client) return fail("{}: {}", url, client.error());

  fs::path part = path;
  // The random suffix gives each transfer its own partial file, so two processes fetching the same
  // file do not write into each other's. The ".part-" piece is what remove_stale_parts looks for.
  part += ".part-" + uuid_v4();
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(part.c_str(), "wb"));
  if (!file) return fail("{}: cannot create {}", url, part.string());
  bool write_failed = false;
  int status = 0;
  http::Handlers handlers{
      .on_head = [&](const http::Response& r) {
        status = r.status;
        // Refusing a status outside 200 to 299 keeps an error page out of the partial file.
        return status >= 200 && status <= 299;
      },
      .on_body = [&](std::string_view data) {
        write_failed = std::fwrite(data.data(), 1, data.size(), file.get()) != data.size();
        return !write_failed;
      }};
  auto outcome = (*client)->perform({.url = url}, handlers);
  // Closed by hand rather than by the deleter, because buffered data may be written only here and
  // a full disk would show up as a failed close. release() prevents a second close.
  bool closed = std::fclose(file.release()) == 0;

  std::error_code ec;
  auto discard = [&] { fs::remove(part, ec); };
  // Tested before the outcome, so that a refused 404 is reported as "HTTP 404" and not as a
  // transfer or write error. A status of 0 means no response head arrived.
  if (status != 0 && (status < 200 || status > 299)) {
    discard();
    return fail("{}: HTTP {}", url, status);
  }
  if (outcome.end != http::Outcome::End::complete || write_failed || !closed) {
    discard();
    if (outcome.end == http::Outcome::End::failed) return fail("{}: {}", url, outcome.error);
    return fail("{}: cannot write {}", url, part.string());
  }
  fs::rename(part, path, ec);
  if (ec) {
    discard();
    return fail("{}: cannot write {}: {}", url, path.string(), ec.message());
  }
  return {};
}

namespace {
// Turns each slash into two dashes so the repository becomes a single folder level:
// "BAAI/bge-small-zh-v1.5" gives "BAAI--bge-small-zh-v1.5". The search resumes two characters on,
// just past the inserted dashes.
fs::path cache_folder(const CatalogueModel& model, const fs::path& cache_root) {
  std::string folder(model.repo);
  for (auto pos = folder.find('/'); pos != std::string::npos; pos = folder.find('/', pos + 2))
    folder.replace(pos, 1, "--");
  return cache_root / folder;
}
}  // namespace

bool is_cached(const CatalogueModel& model, const fs::path& cache_root) {
  fs::path dir = cache_folder(model, cache_root);
  return entry_exists(dir / "model.onnx") && entry_exists(dir / "tokenizer.json");
}

Result<fs::path> ensure_cached(const CatalogueModel& model, std::string_view endpoint, const fs::path& cache_root) {
  fs::path dir = cache_folder(model, cache_root);
  // Checked before the endpoint, so a filled cache works with no mirror set.
  if (is_cached(model, cache_root)) return dir;

  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  if (endpoint.empty()) return fail("no model hub endpoint is set for {} (set a download mirror)", model.name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create the model cache {}: {}", dir.string(), ec.message());
  remove_stale_parts(dir);

  std::string base = fmt::format("{}/{}/resolve/main/", endpoint, model.repo);
  log::outf("[EmbeddingManager] Downloading {} into {}", model.name, log::quoted(dir.string()));
  const std::pair<std::string_view, std::string_view> required[] = {{model.onnx_file, "model.onnx"},
                                                                     {"tokenizer.json", "tokenizer.json"}};
  // A file fetched before a later one fails stays in place, so the next call asks only for what is
  // still missing.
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
