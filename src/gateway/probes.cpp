/*
 * Answers whether something configured can be reached, as a JSON value. Each network probe builds
 * its own client with that probe's time-out, sends one GET and maps the outcome to a boolean or a
 * code. probe_url and verify_api_key go through head_of and judge by the head alone, while
 * probe_llama_health collects the body and searches it. verify_ocr_installation only asks the file
 * system.
 */
#include "gateway/probes.hpp"

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace orbitane::gateway {
namespace {

Result<std::unique_ptr<http::Client>> probe_client(std::chrono::milliseconds total) {
  http::ClientOptions o;
  o.total_timeout = total;
  o.connect_timeout = total;
  o.read_timeout = std::chrono::milliseconds(0);  // the total time-out bounds the whole exchange
  return http::Client::create(o);
}

// GET url; only the head is awaited.
http::Outcome head_of(http::Client& c, const std::string& url, http::Headers headers = {}) {
  http::Handlers h;
  // False ends the exchange once the head is in, so callers test out.head and not whether the
  // answer completed.
  h.on_head = [](const http::Response&) { return false; };
  return c.perform(http::Request{"GET", url, std::move(headers), std::nullopt}, h);
}

}  // namespace

Result<Json> probe_url(const std::string& url, const ProbeTimeouts& t) {
  log::outf("[ProbeURL] Probing: {}", url);
  // A malformed address is an answer of false, given before any client is built.
  if (auto why = http::url_error(url)) {
    log::outf("[ProbeURL] Invalid URL format: {} -> {}", url, *why);
    return Json(false);
  }
  auto client = probe_client(t.url);
  if (!client) return fail_text(client.error());
  http::Outcome out = head_of(**client, url);
  if (out.head) {
    log::outf("[ProbeURL] Success, Status: {}", http::status_text(out.response.status));
    return Json(true);
  }
  // The kinds of failure differ only in what is logged; the result is false for each.
  switch (out.failure) {
    case http::Outcome::Failure::timed_out: log::out("[ProbeURL] Timeout"); break;
    case http::Outcome::Failure::connection: log::outf("[ProbeURL] Connection/Request Error: {}", out.error); break;
    default: log::outf("[ProbeURL] Unhandled Error: {}", out.error);
  }
  return Json(false);
}

Result<Json> verify_api_key(const std::string& base_url, const std::string& api_key, const ProbeTimeouts& t) {
  log::outf("[VerifyKey] Verifying: {}", base_url);
  auto client = probe_client(t.api_key);
  if (!client) return fail_text(client.error());
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // A base ending in "/v1//" has become "/v1" and now gets "/v1/models". One ending in
  // "/v1/models/" has lost its slash and is kept, so the suffix is not doubled.
  if (!(url.size() > 6 && url.ends_with("/models"))) url += "/models";
  http::Outcome out = head_of(**client, url, {{"Authorization", "Bearer " + api_key}});
  if (!out.head) {
    log::outf("[VerifyKey] Connection Error: {}", out.error);
    return Json(2);
  }
  int status = out.response.status;
  log::outf("[VerifyKey] Status: {}", http::status_text(status));
  // Only these two statuses blame the key. A 404 or a 500 falls through to 2, as does the lack of
  // an answer above.
  if (status == 401 || status == 403) return Json(1);
  // Only a success means the key works there: a missing models list or a failing server does not.
  return Json(status >= 200 && status <= 299 ? 0 : 2);
}

Result<Json> probe_llama_health(std::optional<std::uint16_t> port, const ProbeTimeouts& t) {
  auto client = probe_client(t.llama_health);
  if (!client) return fail_text(client.error());
  std::string body;
  http::Handlers h;
  // Bounds the memory a wrong program on that port can use: reading stops once 1 MiB is reached.
  // The piece is appended before the test, so the body may end slightly above that.
  h.on_body = [&](std::string_view piece) {
    body.append(piece);
    return body.size() < (1u << 20);
  };
  http::Outcome out = (*client)->perform(
      http::Request{"GET", fmt::format("http://127.0.0.1:{}/health", port.value_or(8081)), {}, std::nullopt}, h);
  if (!out.head) {
    log::outf("[ProbeLlamaHealth] 连接失败: {}", out.error);
    return Json(false);
  }
  // A body that was cut short is not searched, even if the awaited text had already come in.
  if (out.end != http::Outcome::End::complete) return Json(false);
  if (body.find("\"ok\"") != std::string::npos) {
    log::out("[ProbeLlamaHealth] 引擎就绪 (status: ok)");
    return Json(true);
  }
  // The body may hold any bytes, so it is made valid UTF-8 before it is shortened for the log.
  log::outf("[ProbeLlamaHealth] 引擎未就绪: {}", utf8::prefix(utf8::lossy(body), 100));
  return Json(false);
}

Result<Json> verify_ocr_installation(const std::filesystem::path& helper) {
  log::outf("[VerifyOCR] Checking path: {}", utf8::lossy(helper.string()));
  // With an error code the check does not throw; a path that cannot be examined counts as absent.
  std::error_code ec;
  bool exists = std::filesystem::exists(helper, ec);
  log::outf("[VerifyOCR] Exists: {}", exists ? "true" : "false");
  return Json(exists);
}

}  // namespace orbitane::gateway
