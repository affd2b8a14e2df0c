#pragma once
// Who sent a request: its Host, its Origin and the application's key.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/settings.hpp"

namespace orbitane::gateway {

// The header that carries GatewaySettings::app_key.
inline constexpr std::string_view kGatewayKeyHeader = "X-Orbitane-Gateway-Key";

// True when every byte is visible ASCII (0x20 to 0x7E) or a tab.
bool is_visible_ascii(std::string_view s);

// The Origin as log lines and refusals show it: the value, or the empty text when it holds a byte
// that is not visible ASCII. Absent stays absent.
std::optional<std::string> shown_origin(const std::optional<std::string>& origin);

// True for a Host header that names this gateway by a loopback name: "localhost", an address of
// 127.0.0.0/8 or [::1], with `port` (or no port). A page at any other name (one that a DNS
// answer points at 127.0.0.1) never passes, and a page cannot set Host itself.
bool is_own_host(std::string_view host, int port);

enum class Caller {
  other,        // a web site, a sandboxed frame ("null"), or a local program without the key
  page,         // a page of the application or of a mini-app, by its Origin
  application,  // the application itself: the key, with no Origin or one of its own pages'
};

// Whose request this is, from its Origin (none when absent) and the key it presented.
Caller caller_of(const std::optional<std::string>& origin, std::string_view key, const GatewaySettings& settings);

}  // namespace orbitane::gateway
