/*
 * Decides whether a request URL lies under a known provider address, preset or saved. bases_of
 * reduces base URLs to normalised records, and within treats the request the same way, so plain
 * string comparison is enough. Presets are fixed at construction and read without the lock; the
 * saved list is replaced under it.
 */
#include "context/provider_urls.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace orbitane::context {
namespace {

constexpr std::array<std::string_view, 15> kPresetBases = {
    "https://api.deepseek.com/v1",
    "https://dashscope.aliyuncs.com/compatible-mode/v1",
    "https://dashscope.aliyuncs.com/api/v1",
    "https://api.moonshot.cn/v1",
    "https://api.minimax.chat/v1",
    "https://ark.cn-beijing.volces.com/api/v3",
    "https://open.bigmodel.cn/api/paas/v4",
    "https://api.siliconflow.cn/v1",
    "https://api.openai.com/v1",
    "https://generativelanguage.googleapis.com/v1beta/openai",
    "https://api.anthropic.com/v1",
    "https://video-relay.orbitane.invalid/v1",
    "https://openrouter.ai/api/v1",
    "http://127.0.0.1:8081/v1",
    "http://localhost:1234/v1",
};

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string port_or_default(std::string_view scheme, std::string_view port) {
  if (!port.empty()) return std::string(port);
  return scheme == "https" ? "443" : "80";
}

}  // namespace

std::span<const std::string_view> preset_provider_bases() { return kPresetBases; }

ProviderUrls::ProviderUrls() {
  std::vector<std::string> urls(kPresetBases.begin(), kPresetBases.end());
  presets_ = bases_of(urls);
}

std::vector<ProviderUrls::Base> ProviderUrls::bases_of(std::span<const std::string> urls) {
  std::vector<Base> out;
  for (const std::string& url : urls) {
    auto parts = parse_url(url);
    // An unusable entry is skipped alone; the others still count.
    if (!parts || !parts->has_host || parts->host.empty()) continue;
    std::string scheme = lower(parts->scheme);
    if (scheme != "http" && scheme != "https") continue;
    // A base with a query or fragment is not one a request path is appended to.
    if (url.find_first_of("?#") != std::string::npos) continue;
    // Both "/v1" and "/v1/" become "/v1", and "/" becomes empty.
    std::string path(parts->path);
    while (!path.empty() && path.back() == '/') path.pop_back();
    out.push_back({scheme, lower(parts->host), port_or_default(scheme, parts->port), std::move(path)});
  }
  return out;
}

bool ProviderUrls::within(const std::vector<Base>& list, const UrlParts& url) {
  if (!url.has_host) return false;
  const std::string scheme = lower(url.scheme), host = lower(url.host);
  const std::string port = port_or_default(scheme, url.port);
  return std::any_of(list.begin(), list.end(), [&](const Base& b) {
    if (b.scheme != scheme || b.host != host || b.port != port) return false;
    const std::string_view path = url.path;
    // Base "/v1" admits "/v1" and "/v1/chat" but not "/v1beta", whose next character is not a
    // slash. The size test keeps the index in range.
    return path.starts_with(b.path) && (path.size() == b.path.size() || path[b.path.size()] == '/');
  });
}

void ProviderUrls::set_saved(const Json& providers) {
  std::vector<std::string> urls;
  if (providers.is_object()) {
    for (const auto& [id, record] : providers.items()) {
      if (!record.is_object()) continue;
      auto it = record.find("baseUrl");
      if (it != record.end() && it->is_string()) urls.push_back(it->get<std::string>());
    }
  }
  // Parsed before locking, so readers wait only for the move. Input that is not an object empties
  // the list.
  auto bases = bases_of(urls);
  std::unique_lock lock(mu_);
  saved_ = std::move(bases);
}

bool ProviderUrls::admits(const UrlParts& url) const {
  if (within(presets_, url)) return true;
  // Shared, so checks run side by side; held until the comparison ends because it reads saved_ in
  // place.
  std::shared_lock lock(mu_);
  return within(saved_, url);
}

}  // namespace orbitane::context
