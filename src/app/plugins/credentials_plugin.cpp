/*
 * Checks what a page passes in a credential call, hands it to the platform's credential store and
 * turns the answer into JSON. A malformed name is refused before the store is asked, and a store
 * error goes back to the caller unchanged. Nothing is kept here between calls.
 */
#include "app/plugins/credentials_plugin.hpp"

#include "core/utf8.hpp"

namespace orbitane::app::plugins {
namespace {

// Compared with size(), which counts bytes: 200 two-byte letters make 400 and are refused.
constexpr std::size_t kMaxName = 256;
constexpr std::size_t kMaxSecret = 64 * 1024;

Status check_name(const std::string& name) {
  bool control = false;
  // The bytes are read as unsigned because a signed char would make UTF-8 bytes from 0x80 up
  // negative, and so below 0x20.
  for (unsigned char c : name) control = control || c < 0x20 || c == 0x7f;
  if (name.empty() || name.size() > kMaxName || control || !utf8::is_valid(name)) {
    return fail_text("invalid credential name: 1 to 256 characters of text without control characters");
  }
  return {};
}

}  // namespace

Result<Json> credential_get(platform::CredentialStore& store, const std::string& name) {
  if (auto st = check_name(name); !st) return std::unexpected(st.error());
  auto v = store.get(name);
  if (!v) return std::unexpected(v.error());
  // The outer result tells whether the store answered, the inner one whether the entry exists.
  if (!*v) return Json(nullptr);
  // What a page stored is text; anything else put there by another program reads as missing.
  if (!utf8::is_valid(**v)) return Json(nullptr);
  return Json(std::move(**v));
}

Result<Json> credential_set(platform::CredentialStore& store, const std::string& name, const std::string& value) {
  if (auto st = check_name(name); !st) return std::unexpected(st.error());
  if (value.size() > kMaxSecret) return fail_text("credential too large: at most 65536 bytes");
  if (auto st = store.set(name, value); !st) return std::unexpected(st.error());
  return Json(nullptr);
}

Result<Json> credential_names(platform::CredentialStore& store, const std::string& prefix) {
  // An empty prefix asks for all names, yet check_name refuses empty text, so it skips the check.
  if (!prefix.empty()) {
    if (auto st = check_name(prefix); !st) return std::unexpected(st.error());
  }
  auto names = store.names(prefix);
  if (!names) return std::unexpected(names.error());
  Json out = Json::array();
  for (auto& n : *names) {
    // A name that is not UTF-8 is left out; check_name would refuse it in a later call anyway.
    if (utf8::is_valid(n)) out.push_back(std::move(n));
  }
  return out;
}

Result<Json> credential_delete(platform::CredentialStore& store, const std::string& name) {
  if (auto st = check_name(name); !st) return std::unexpected(st.error());
  auto r = store.remove(name);
  if (!r) return std::unexpected(r.error());
  return Json(*r);
}

}  // namespace orbitane::app::plugins
