#pragma once
// Secrets in memory, for tests and for machines where no keyring runs (they last as long as the
// process). Records "get <name>", "set <name>" (never the secret), "remove <name>" and
// "names <prefix>"; failures by operation "get", "set", "remove" or "names", targeted by name.
#include <map>
#include <memory>
#include <mutex>

#include "platform/credential_store.hpp"
#include "platform/sim/sim_recorder.hpp"

namespace orbitane::platform {

class SimCredentialStore final : public CredentialStore, public SimRecorder {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override;
  Status set(std::string_view name, std::string_view secret) override;
  Result<bool> remove(std::string_view name) override;
  Result<std::vector<std::string>> names(std::string_view prefix) override;
  bool persistent() const override { return false; }

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;
};

std::shared_ptr<SimCredentialStore> make_sim_credential_store();

}  // namespace orbitane::platform
