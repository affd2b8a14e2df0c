/*
 * Sorts requests by the text of their Host and Origin and by the key they present, keeping no
 * state between calls. is_own_host splits a Host value into name and port and accepts loopback
 * names alone; caller_of weighs the key comparison against the two origin lists in the settings.
 * shown_origin and caller_of share the same byte test, so an Origin that is shown as empty text
 * for its bytes is also one that is classed as other.
 */
#include "gateway/origin.hpp"

#include <algorithm>
#include <charconv>

#include "core/secret.hpp"

namespace orbitane::gateway {

// An empty string passes, since all_of holds for no elements.
bool is_visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c <= 0x7E) || c == '\t';
  });
}

std::optional<std::string> shown_origin(const std::optional<std::string>& origin) {
  if (!origin) return std::nullopt;
  return is_visible_ascii(*origin) ? *origin : std::string();
}

namespace {

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Four decimal parts of 0 to 255, the first 127.
bool is_loopback_v4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars takes no sign or space for an unsigned. The digit limit refuses "0001", the value
    // limit "256".
    if (ec != std::errc() || p == s.data() || p - s.data() > 3 || v > 255) return false;
    if (part == 0 && v != 127) return false;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
  }
  return s.empty();
}

}  // namespace

bool is_own_host(std::string_view host, int port) {
  std::string_view name = host, port_text;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the name, which is compared with "[::1]" below. The port is sought
    // after them because the address itself holds colons.
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
      if (port_text.empty()) return false;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
    if (port_text.empty()) return false;
  }
  if (!port_text.empty()) {
    int p = -1;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || p != port) return false;
  }
  return same_letters(name, "localhost") || name == "[::1]" || is_loopback_v4(name);
}

Caller caller_of(const std::optional<std::string>& origin, std::string_view key, const GatewaySettings& settings) {
  // An unset app_key makes no request keyed, even one that presents an empty key.
  const bool keyed = !settings.app_key.empty() && same_secret(key, settings.app_key);
  if (!origin) return keyed ? Caller::application : Caller::other;
  // Tested before the lists, so a "null" entry in the settings would admit nothing.
  if (!is_visible_ascii(*origin) || *origin == "null") return Caller::other;
  auto listed = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), *origin) != list.end();
  };
  if (listed(settings.app_origins)) return keyed ? Caller::application : Caller::page;
  if (listed(settings.mini_app_origins)) return Caller::page;
  return Caller::other;
}

}  // namespace orbitane::gateway
