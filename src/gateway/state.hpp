#pragma once
// The state every gateway route shares: the default data folder, the knowledge base and the three
// configuration slots the interface pushes. Nothing of it is written to disk.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "gateway/settings.hpp"

namespace orbitane::kb {
struct KnowledgeBaseState;
}

namespace orbitane::gateway {

class UpstreamPool;

// One configuration record, replaced whole. Readers get a snapshot, so they see the old record or
// the new one, never a mix; the lock is held only to copy a pointer, so no reader or writer waits
// behind another for long. Thread-safe.
template <class T>
class Slot {
 public:
  // The record in force, or null when none was set.
  std::shared_ptr<const T> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void set(std::optional<T> v) {
    auto next = v ? std::make_shared<const T>(std::move(*v)) : nullptr;
    std::lock_guard lk(mu_);
    value_.swap(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

// The interface's active AI provider.
struct AiProxyConfig {
  std::string api_endpoint;  // full chat-completions URL
  std::string api_key;
  std::string model;
};

// Who may use the OpenAI-compatible relay.
struct WorkstationProxyConfig {
  std::string api_key;  // also handed out by /api/get_machine_code
  bool enabled = false;
};

struct ChatServerState {
  std::filesystem::path base_dir;  // the application data folder, "." when unknown
  std::shared_ptr<kb::KnowledgeBaseState> kb_state;
  Slot<std::string> custom_root;
  Slot<AiProxyConfig> ai_proxy_config;
  Slot<WorkstationProxyConfig> workstation_proxy_config;
  GatewaySettings settings;
  Runtime* runtime = nullptr;  // its blocking pool runs SQLite, model loading and embedding
  std::shared_ptr<UpstreamPool> upstream;  // the providers' clients, kept between calls
};

// The data root in force: the custom root unchanged when one is set (the empty text too), else
// base_dir/Orbitane_Data.
std::filesystem::path effective_data_root(const ChatServerState& state);

}  // namespace orbitane::gateway
