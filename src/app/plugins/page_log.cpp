/*
 * Builds one line from a page's message and optional location, then writes it at the level the
 * page's number selects. Both texts pass through the same escaping; the brackets around the
 * location are added here.
 */
#include "app/plugins/page_log.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace orbitane::app::plugins {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    // Unsigned, so that bytes of 0x80 and above, as in UTF-8 letters, do not compare as below 0x20
    // where char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += '\t';
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string page_log_line(std::string_view message, std::string_view location) {
  std::string line = "[webview";
  if (!location.empty()) {
    line += ':';
    append_escaped(line, location);
  }
  line += "] ";
  append_escaped(line, message);
  return line;
}

Status page_log(std::uint32_t level, std::string_view message, const std::optional<std::string>& location) {
  // Must precede the lookup: level 4 reads index 3 (warn), while 0 would wrap far past the table.
  if (level < 1 || level > 5) return fail("invalid log level {}: levels are 1 (trace) to 5 (error)", level);
  static constexpr log::Level kLevels[] = {log::Level::trace, log::Level::debug, log::Level::info, log::Level::warn,
                                           log::Level::error};
  log::write(kLevels[level - 1], page_log_line(message, location.value_or("")));
  return {};
}

}  // namespace orbitane::app::plugins
