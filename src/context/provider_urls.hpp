#pragma once
// The AI providers' API addresses that the HTTP plug-in admits beside its fixed URL patterns: the
// base URLs of the provider presets and of the providers the user saved. A request passes when it
// goes to one of them: same scheme, host (without regard to case) and port, and a path at or below
// the base URL's path. Thread-safe: the saved list is replaced whenever the interface stores its
// providers, while requests are checked.
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/url_pattern.hpp"
#include "core/json.hpp"

namespace orbitane::context {

// The base URLs of the provider presets, in the interface's catalogue order (the same table as
// web/ai/providers/hosts.ts).
std::span<const std::string_view> preset_provider_bases();

class ProviderUrls {
 public:
  ProviderUrls();
  ProviderUrls(const ProviderUrls&) = delete;
  ProviderUrls& operator=(const ProviderUrls&) = delete;

  // The saved providers' base URLs, from the interface's provider map (id → record with
  // `baseUrl`); records without a base URL that parses, and schemes other than http and https,
  // add nothing. Replaces the previous list.
  void set_saved(const Json& providers);
  bool admits(const UrlParts& url) const;

 private:
  struct Base {
    std::string scheme, host, port, path;  // scheme and host lower-cased, port never empty, path without a trailing "/"
  };
  static std::vector<Base> bases_of(std::span<const std::string> urls);
  static bool within(const std::vector<Base>& list, const UrlParts& url);

  std::vector<Base> presets_;
  mutable std::shared_mutex mu_;
  std::vector<Base> saved_;
};

}  // namespace orbitane::context
