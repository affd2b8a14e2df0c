#pragma once
// The credential plug-in: the pages' entries in the user's protected credential store (the
// proxy key, provider keys, sign-in tokens), by name. Granted to the application's own pages
// only. A name is 1 to 256 bytes of UTF-8 without control characters; a secret at most 64 KiB.
// Secrets never reach a log: errors name the entry, never its value.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/credential_store.hpp"

namespace orbitane::app::plugins {

// The entry's secret as text, null when there is none.
Result<Json> credential_get(platform::CredentialStore& store, const std::string& name);
// Creates or replaces the entry; answers null.
Result<Json> credential_set(platform::CredentialStore& store, const std::string& name, const std::string& value);
// The names of the entries that begin with `prefix` (empty: all), sorted.
Result<Json> credential_names(platform::CredentialStore& store, const std::string& prefix);
// Removes the entry; true when there was one.
Result<Json> credential_delete(platform::CredentialStore& store, const std::string& name);

}  // namespace orbitane::app::plugins
