#pragma once
// The user's protected store of secrets (keys, sign-in tokens): entries of this application by
// name, each holding one secret text. The desktop keyring on Linux; nothing of it is written to a
// plain file by this side.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform {

// An entry name is a non-empty UTF-8 text without NUL (what the keyring's bus can carry): get, set
// and remove refuse any other name.
class CredentialStore {
 public:
  CredentialStore() = default;
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;
  virtual ~CredentialStore() = default;

  // The secret of entry `name`; nothing when there is no such entry. Error: the store cannot be
  // reached or refused the lookup (locked and not unlocked). Thread-safe.
  virtual Result<std::optional<std::string>> get(std::string_view name) = 0;

  // Creates or replaces entry `name` with `secret` (any bytes, NUL included). Error: the store
  // cannot be reached or refused the write; the entry is then as it was. Thread-safe.
  virtual Status set(std::string_view name, std::string_view secret) = 0;

  // Removes entry `name`: true when there was one, false when not. Error: the store cannot be
  // reached or refused. Thread-safe.
  virtual Result<bool> remove(std::string_view name) = 0;

  // The names of this application's entries that begin with `prefix`, sorted. Error: the store
  // cannot be reached. Thread-safe.
  virtual Result<std::vector<std::string>> names(std::string_view prefix) = 0;

  // Whether the entries outlive this process (false for a store held in memory only).
  virtual bool persistent() const = 0;

  // Makes the first use quick (connects to the store) where that costs; never fails, and does not
  // choose a store in place of one that does not run. Thread-safe.
  virtual void prepare() {}
};

}  // namespace orbitane::platform
