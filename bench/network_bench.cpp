// The file download command and the model download (with its SHA-256 check) against a raw libcurl
// transfer into a file, and the proxy's charset
// decoding against a raw ICU conversion, in the same process on the same loopback server. The raw
// runs use the best settings found on this machine (a 512 KiB receive buffer for libcurl, one
// ucnv_toUChars + u_strToUTF8 pass for ICU).
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "core/sha256.hpp"
#include "core/text_decoding.hpp"
#include "engines/model_download.hpp"
#include "sessions/file_download.hpp"
#include "sessions/http_proxy.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using orbitane::test::FaultServer;
using orbitane::test::Resource;

constexpr std::uint64_t kFileSize = std::uint64_t{256} << 20;

class NullEmitter : public orbitane::EventEmitter {
 public:
  void emit(std::string_view, const orbitane::Json&) override {}
};

FaultServer& server() {
  static FaultServer s;
  static bool served = false;
  if (!served) {
    s.serve("/file", Resource::pattern(kFileSize));
    served = true;
  }
  return s;
}

void BM_DownloadCommand(benchmark::State& st) {
  orbitane::test::TempDir dir;
  NullEmitter events;
  const std::string target = (dir / "f").string();
  for (auto _ : st) {
    auto r = orbitane::sessions::fs_download_file(events, "b", server().url("/file"), target);
    if (!r) st.SkipWithError(r.error().c_str());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kFileSize));
}
BENCHMARK(BM_DownloadCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

struct QuietChannel final : orbitane::ProgressChannel {
  bool send(const orbitane::Json&) override { return true; }
};

// A model of the same size into a fresh model folder each time, checked against its digest.
void BM_ModelDownload(benchmark::State& st) {
  orbitane::test::TempDir dir;
  auto settings = orbitane::engines::EngineSettings::defaults();
  settings.app_data_dir = dir / "app";
  const std::string root = (dir / "data").string();
  static const std::string digest = orbitane::sha256::hex(Resource::pattern(kFileSize).whole());
  QuietChannel quiet;
  for (auto _ : st) {
    st.PauseTiming();
    std::filesystem::remove_all(dir / "data");
    st.ResumeTiming();
    auto r = orbitane::engines::download_model(settings, "m", server().url("/file"), "m.gguf", root, digest, quiet);
    if (!r) st.SkipWithError(r.error().c_str());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kFileSize));
}
BENCHMARK(BM_ModelDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t write_to_file(char* p, std::size_t size, std::size_t n, void* f) {
  return std::fwrite(p, size, n, static_cast<FILE*>(f)) * size;
}

void BM_RawCurlToFile(benchmark::State& st) {
  orbitane::test::TempDir dir;
  const std::string target = (dir / "f").string();
  const std::string url = server().url("/file");
  CURL* e = curl_easy_init();
  for (auto _ : st) {
    FILE* f = std::fopen(target.c_str(), "wb");
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, f);
    CURLcode c = curl_easy_perform(e);
    std::fclose(f);
    if (c != CURLE_OK) st.SkipWithError(curl_easy_strerror(c));
  }
  curl_easy_cleanup(e);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kFileSize));
}
BENCHMARK(BM_RawCurlToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// About 8 MiB of GBK text (Chinese with ASCII between).
std::string gbk_text() {
  std::string s;
  while (s.size() < (8u << 20)) s += "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7 hello world, ";
  return s;
}

void BM_DecodeGbk(benchmark::State& st) {
  const std::string in = gbk_text();
  for (auto _ : st) benchmark::DoNotOptimize(orbitane::text::decode_with_label(in, "gbk"));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_DecodeGbk)->Unit(benchmark::kMillisecond);

void BM_RawIcuGbk(benchmark::State& st) {
  const std::string in = gbk_text();
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open("gb18030", &err);
  std::u16string wide(in.size() * 2, u'\0');
  std::string out(in.size() * 3, '\0');
  for (auto _ : st) {
    err = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(cnv, wide.data(), static_cast<int32_t>(wide.size()), in.data(),
                              static_cast<int32_t>(in.size()), &err);
    int32_t m = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &m, wide.data(), n, &err);
    benchmark::DoNotOptimize(m);
  }
  ucnv_close(cnv);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_RawIcuGbk)->Unit(benchmark::kMillisecond);

// The whole proxy GET of a 4 MiB GBK page, for the cost of one call end to end.
void BM_ProxyGetGbkPage(benchmark::State& st) {
  static const std::string page = gbk_text().substr(0, 4u << 20);
  server().handle("/page", [](const httplib::Request&, httplib::Response& res, int) {
    res.set_content(page, "text/html; charset=gbk");
  });
  for (auto _ : st) {
    auto r = orbitane::sessions::proxy_http_get(server().url("/page"), {});
    if (!r) st.SkipWithError(r.error().c_str());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * page.size()));
}
BENCHMARK(BM_ProxyGetGbkPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
