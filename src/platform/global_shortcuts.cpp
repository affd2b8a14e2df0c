/*
 * Parses a written key combination into modifier bits and one X11 keysym. parse_shortcut cuts the
 * text at its "+" signs, lower-cases a piece, and tries it as a modifier, a named key, a single
 * printable ASCII character and F1 to F24, in that order. Aliases end in the same numbers, so
 * "ctrl+x" and "Control+X" give equal ShortcutKeys.
 */
#include "platform/global_shortcuts.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/log.hpp"

namespace orbitane::platform {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower needs a value in the unsigned char range; a plain char may be negative for bytes
  // above 0x7f.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The keysyms of named keys (X11 numbers).
const std::map<std::string, unsigned, std::less<>>& named_keys() {
  static const std::map<std::string, unsigned, std::less<>> m = {
      {"space", 0x20},       {"enter", 0xff0d},    {"return", 0xff0d},    {"tab", 0xff09},
      {"escape", 0xff1b},    {"esc", 0xff1b},      {"backspace", 0xff08}, {"delete", 0xffff},
      {"insert", 0xff63},    {"home", 0xff50},     {"end", 0xff57},       {"pageup", 0xff55},
      {"pagedown", 0xff56},  {"up", 0xff52},       {"down", 0xff54},      {"left", 0xff51},
      {"right", 0xff53},     {"arrowup", 0xff52},  {"arrowdown", 0xff54}, {"arrowleft", 0xff51},
      {"arrowright", 0xff53}, {"plus", 0x2b},      {"minus", 0x2d},
  };
  return m;
}

}  // namespace

Result<ShortcutKeys> parse_shortcut(std::string_view shortcut) {
  auto invalid = [&] { return fail("invalid shortcut {}", log::quoted(shortcut)); };
  ShortcutKeys k;
  bool have_key = false;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing separator leaves an empty last piece to reject:
  // "Ctrl+" has size 5 and start becomes 5. In "Ctrl++" the second sign sits at start 5 and ends
  // the text, so it is read as the key.
  while (start <= shortcut.size()) {
    std::size_t plus = shortcut.find('+', start);
    // A "+" right after another one (or at the end) is the key "+".
    if (plus == start && plus + 1 == shortcut.size()) plus = std::string_view::npos;
    std::string_view part = shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    std::string p = lower(part);
    if (p.empty()) return invalid();
    unsigned mod = 0;
    if (p == "ctrl" || p == "control" || p == "commandorcontrol" || p == "cmdorctrl") mod = 4;
    else if (p == "alt" || p == "option") mod = 8;
    else if (p == "shift") mod = 1;
    else if (p == "meta" || p == "super" || p == "cmd" || p == "command") mod = 64;
    if (mod) {
      if (have_key) return invalid();
      k.modifiers |= mod;
    } else {
      if (have_key) return invalid();
      have_key = true;
      if (auto it = named_keys().find(p); it != named_keys().end()) {
        k.keysym = it->second;
      } else if (p.size() == 1 && static_cast<unsigned char>(p[0]) > 0x20 && static_cast<unsigned char>(p[0]) < 0x7f) {
        k.keysym = static_cast<unsigned char>(p[0]);  // letters already lower case
      } else if (p.size() >= 2 && p.size() <= 3 && p[0] == 'f' &&
                 std::all_of(p.begin() + 1, p.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        // At most two digits get here, so std::stoi cannot overflow; "F12" gives 0xffbe + 11 =
        // 0xffc9, and "F0" or "F25" is refused.
        int n = std::stoi(p.substr(1));
        if (n < 1 || n > 24) return invalid();
        k.keysym = 0xffbe + static_cast<unsigned>(n - 1);
      } else {
        return invalid();
      }
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return invalid();
  return k;
}

}  // namespace orbitane::platform
