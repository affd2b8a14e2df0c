#pragma once
// The desktop keyring through libsecret (the Secret Service on the session bus): one item per
// entry in the default collection, of the schema "com.korv.orbitane.Credential" with the
// attribute "name". Where no keyring runs (no session bus, or no owner of the Secret Service on
// it), the entries are kept in memory for the life of the process instead, and a warning says so
// once; the service is never started for this, since a keyring started without the user's
// login has nothing unlocked to write to.
#include <memory>

#include "platform/credential_store.hpp"

namespace orbitane::platform {

// The store the first call finds: the keyring when one runs, else memory. Thread-safe.
std::shared_ptr<CredentialStore> make_linux_credential_store();

// The keyring alone: every call fails when it cannot be reached (tests).
std::shared_ptr<CredentialStore> make_keyring_credential_store();

// Whether a Secret Service runs on this process's session bus.
bool keyring_running();

}  // namespace orbitane::platform
