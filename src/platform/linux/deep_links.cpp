/*
 * Makes a program the user's handler for a URL scheme. The scheme and the application id are
 * checked first because both become part of a file name; then the entry is written, made the
 * default under that same name, and the desktop database is refreshed.
 */
#include "platform/linux/deep_links.hpp"

#include "platform/linux/freedesktop.hpp"

namespace orbitane::platform {
namespace {

// Takes an ASCII letter followed by letters, digits, '+', '-' or '.': "web+app" passes, "1app"
// fails at its first character.
bool valid_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

Status LinuxDeepLinks::register_scheme(const DeepLinkHandler& h) {
  if (!valid_scheme(h.scheme)) return fail("invalid URL scheme: {}", h.scheme);
  // A '/' would put the entry into another folder than the one for application entries.
  if (h.app_id.empty() || freedesktop::has_control(h.app_id) || h.app_id.find('/') != std::string::npos) {
    return fail("invalid application id: {}", h.app_id);
  }
  const std::string mime = "x-scheme-handler/" + h.scheme;
  // Links need their own entry: a URL is handed over with "%u", a document path with "%f".
  freedesktop::AppEntry app{.file_name = h.app_id + "." + h.scheme + "-handler.desktop",
                            .name = h.app_name,
                            .comment = {},
                            .program = h.program,
                            .field_code = "%u",
                            .mime_types = {mime},
                            .icon = {}};
  if (auto st = freedesktop::write_app_entry(app); !st) return st;
  if (auto st = freedesktop::set_default_handler(mime, app.file_name); !st) return st;
  freedesktop::refresh_desktop_database();
  return {};
}

std::shared_ptr<DeepLinks> make_linux_deep_links() { return std::make_shared<LinuxDeepLinks>(); }

}  // namespace orbitane::platform
