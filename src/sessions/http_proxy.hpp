#pragma once
// The HTTP proxy commands: requests made from the native process on behalf of the interface, so
// the web view's cross-origin rules do not apply. Each call builds its own client, sends one
// request, reads the whole body and answers it as text decoded by the response's charset.
//
// Blocking (the whole exchange runs on the calling thread): run them on the blocking pool. A raised
// `cancel` token ends the exchange, which fails with "request cancelled".
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

struct sockaddr;

namespace orbitane::sessions {

struct ProxySettings {
  std::chrono::milliseconds total_timeout{300'000};  // the whole exchange, body included
  // A body longer than this fails the call instead of exhausting memory.
  std::size_t max_body = std::size_t{512} << 20;
  std::filesystem::path extra_ca_file;  // trusted on top of the system store (tests); empty: none
  // Which connection addresses a public-only call admits (empty: public addresses only; tests
  // admit their loopback server).
  std::function<bool(const sockaddr*)> admit_address;
};

// One form field, [name, value]; a name may repeat.
using FormField = std::pair<std::string, std::string>;
using HeaderMap = std::map<std::string, std::string>;

// proxy_http_get {url, headers, publicOnly}: the body of a 2xx answer as a JSON string; any other
// status fails with "HTTP <status>: <body>" ("HTTP <status>: (empty response)" for an empty body);
// a request that cannot be made fails with the client's text. `public_only` (an address a model
// or a page chose): connections go only to public addresses, redirects included ("Refused to
// connect to {address}"), whatever the name resolves to.
Result<Json> proxy_http_get(const std::string& url, const HeaderMap& headers, const ProxySettings& settings = {},
                            const CancelToken* cancel = nullptr, bool public_only = false);

// proxy_http_post {url, headers, body}: `body` sent byte for byte; no Content-Type of its own.
Result<Json> proxy_http_post(const std::string& url, const HeaderMap& headers, std::string body,
                             const ProxySettings& settings = {}, const CancelToken* cancel = nullptr);

// proxy_http_post_multipart {url, headers, fields}: a multipart/form-data body of one text part
// per field, in order; the caller's Content-Type is dropped for the one with the boundary.
Result<Json> proxy_http_post_multipart(const std::string& url, const HeaderMap& headers,
                                       const std::vector<FormField>& fields, const ProxySettings& settings = {},
                                       const CancelToken* cancel = nullptr);

// A fresh random boundary: four groups of 16 lower-case hexadecimal digits joined by "-".
std::string multipart_boundary();

// The multipart/form-data body of `fields` with `boundary`. In a field name '"', CR and LF are
// written as %22, %0D and %0A so that a name cannot end its header; other bytes go as they are.
std::string multipart_body(const std::vector<FormField>& fields, std::string_view boundary);

}  // namespace orbitane::sessions
