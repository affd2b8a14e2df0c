/*
 * Lends out HTTP clients for calls to a provider, builds the POST they send and reads the lines of
 * the answer. lease() takes an idle client of the URL's provider or makes one; when the Lease
 * ends, give_back() keeps the client for the next call or drops it. mu_ guards the idle clients,
 * while the request and line functions keep no state.
 */
#include "gateway/upstream.hpp"

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace orbitane::gateway {

Result<std::unique_ptr<http::Client>> upstream_client(const GatewaySettings& settings) {
  http::ClientOptions o;
  o.connect_timeout = settings.upstream_connect_timeout;
  o.read_timeout = settings.upstream_idle_timeout;
  return http::Client::create(std::move(o));
}

namespace {

// The provider of a URL: its scheme, host and port ("https://api.example:443").
std::string provider_of(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  return std::string(url.substr(0, url.find_first_of("/?#", from)));
}

}  // namespace

UpstreamPool::Lease::~Lease() {
  // A moved-from Lease still has pool_ but no client_, so a client goes back once. The pool must
  // outlive its leases.
  if (pool_ && client_) pool_->give_back(std::move(provider_), std::move(client_));
}

Result<UpstreamPool::Lease> UpstreamPool::lease(std::string_view url) {
  std::string provider = provider_of(url);
  {
    std::lock_guard lk(mu_);
    if (auto it = idle_.find(provider); it != idle_.end() && !it->second.empty()) {
      auto client = std::move(it->second.back());
      it->second.pop_back();
      return Lease(this, std::move(provider), std::move(client));
    }
  }
  // Made outside the lock, so that a slow creation does not hold up other leases.
  auto client = upstream_client(settings_);
  if (!client) return std::unexpected(client.error());
  return Lease(this, std::move(provider), std::move(*client));
}

void UpstreamPool::give_back(std::string provider, std::unique_ptr<http::Client> client) {
  std::lock_guard lk(mu_);
  auto& idle = idle_[std::move(provider)];
  // A client beyond the limit is destroyed with the parameter, after the lock is released.
  if (idle.size() < settings_.upstream_idle_per_provider) idle.push_back(std::move(client));
}

http::Request upstream_request(std::string endpoint, std::string_view key, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(endpoint);
  r.headers = {{"Authorization", "Bearer " + std::string(key)}, {"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

StreamLine read_stream_line(std::string_view raw) {
  std::string decoded = utf8::lossy(raw);
  std::string_view line = utf8::trim_space(decoded);
  if (!line.starts_with("data:")) return {};
  std::string_view payload = line.substr(5);
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  // Tested before parsing, as it is not JSON and would otherwise count as a line of no interest.
  if (payload == "[DONE]") return {StreamLine::done, {}};
  auto event = parse_json(payload);
  if (!event || !event->is_object()) return {};
  auto choices = event->find("choices");
  if (choices == event->end() || !choices->is_array() || choices->empty()) return {};
  const Json& first = (*choices)[0];
  if (!first.is_object()) return {};
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return {};
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string() || content->get_ref<const std::string&>().empty()) return {};
  return {StreamLine::chunk, content->get<std::string>()};
}

bool is_usage_line(std::string_view line) {
  return line.starts_with("data: ") && line.find("\"systemUsage\"") != std::string_view::npos;
}

}  // namespace orbitane::gateway
