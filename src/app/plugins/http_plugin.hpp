#pragma once
// The HTTP plug-in: requests the native side makes for a page. `fetch` checks the address
// against the call's URL scopes before anything connects, starts the request and answers its
// resource id; `fetch_send` answers the response head once it is there, `fetch_read_body` the
// body in pieces as they arrive (an empty piece at its end), and `fetch_cancel` /
// `fetch_cancel_body` stop it. Redirects are followed here, each new address checked against the
// scopes like the first. A body that the page does not read fills a bounded buffer and then holds
// the connection, so a slow page never makes the program keep a whole large body.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/plugins/resources.hpp"
#include "context/authority.hpp"
#include "core/answer.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orbitane::app::plugins {

using HttpReply = std::function<void(Result<Answer>)>;

struct HttpLimits {
  std::size_t buffer = 4u << 20;     // body bytes held for a page before the connection waits
  std::size_t piece = 1u << 20;      // most bytes one fetch_read_body answers
  long default_redirects = 10;       // when the page names no maxRedirections
};

// The application's own gateway while it serves: a request for it (http, a loopback name, its
// port) carries its key, on every hop; no other request does, whatever the page put in headers.
struct OwnGateway {
  std::uint16_t port = 0;
  std::string key;
};

// clientConfig: {method, url, headers: [[name, value]...], data (text or bytes), connectTimeout
// (ms), maxRedirections}. Answers the request's resource id, or the scope's refusal
// "url not allowed on the configured scope: <url>".
Result<std::uint32_t> http_fetch(Runtime& runtime, const context::Authority& authority, context::ScopeSet scopes,
                                 Resources& resources, std::string_view window, const Json& client_config,
                                 const HttpLimits& limits = {}, std::optional<OwnGateway> gateway = std::nullopt);
// {status, statusText, headers: [[name, value]...], url, rid} once the head arrived.
void http_fetch_send(Resources& resources, std::string_view window, std::uint32_t rid, HttpReply reply);
void http_fetch_read_body(Resources& resources, std::string_view window, std::uint32_t rid, HttpReply reply);
Status http_fetch_cancel(Resources& resources, std::string_view window, std::uint32_t rid);
Status http_fetch_cancel_body(Resources& resources, std::string_view window, std::uint32_t rid);

}  // namespace orbitane::app::plugins
