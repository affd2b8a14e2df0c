/*
 * Keeps secrets by name in an ordered map behind one mutex. Each operation records itself first,
 * so a set failure is reported before the name is looked at and leaves the map as it was. A
 * missing entry is no error: get succeeds with an empty optional and remove with false.
 */
#include "platform/sim/credential_store.hpp"

#include "core/utf8.hpp"

namespace orbitane::platform {
namespace {

// The names the desktop keyring can carry, so that what the memory store takes the keyring takes.
Status check_name(std::string_view name) {
  // The search for NUL works because a string_view carries its length, so a NUL in the middle
  // doesn't end the name.
  if (name.empty() || name.find('\0') != std::string_view::npos || !utf8::is_valid(name)) {
    return fail_text("an entry name is a non-empty UTF-8 text without NUL");
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> SimCredentialStore::get(std::string_view name) {
  if (auto st = record("get " + std::string(name), "get", name); !st) return std::unexpected(st.error());
  if (auto st = check_name(name); !st) return std::unexpected(st.error());
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status SimCredentialStore::set(std::string_view name, std::string_view secret) {
  if (auto st = record("set " + std::string(name), "set", name); !st) return st;
  if (auto st = check_name(name); !st) return st;
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::string(name), std::string(secret));
  return {};
}

Result<bool> SimCredentialStore::remove(std::string_view name) {
  if (auto st = record("remove " + std::string(name), "remove", name); !st) return std::unexpected(st.error());
  if (auto st = check_name(name); !st) return std::unexpected(st.error());
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

Result<std::vector<std::string>> SimCredentialStore::names(std::string_view prefix) {
  if (auto st = record("names " + std::string(prefix), "names", prefix); !st) return std::unexpected(st.error());
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Sorted keys with a common prefix are neighbours, so the walk starts at the first candidate and
  // stops at the first mismatch: with "a", "ab", "abc", "b" and prefix "ab" it visits "ab" and
  // "abc" and stops at "b". An empty prefix lists every name.
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

std::shared_ptr<SimCredentialStore> make_sim_credential_store() { return std::make_shared<SimCredentialStore>(); }

}  // namespace orbitane::platform
