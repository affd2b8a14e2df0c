/*
 * Creates the knowledge-base and user states, registers them with the application, and copies the
 * former for the gateway. The knowledge-base state has to be registered before that copy is asked
 * for, otherwise the result is null.
 */
#include "app/setup_states.hpp"

#include "kb/state.hpp"
#include "platform/platform.hpp"
#include "sessions/user_state.hpp"

namespace orbitane::app {

void register_knowledge_base_state(shell::App& app) {
  kb::EmbeddingManagerOptions options;
  options.default_hub_endpoint = std::string(kb::kPublicHubEndpoint);
  // Without a registered platform, `gpu` keeps its default value.
  if (auto platform = app.state<platform::Platform>()) options.gpu = platform->gpu;
  auto state = std::make_shared<kb::KnowledgeBaseState>();
  state->embedding_manager = std::make_shared<kb::EmbeddingManager>(std::move(options));
  app.manage(std::move(state));
}

void register_user_info_state(shell::App& app) { app.manage(std::make_shared<sessions::UserInfoState>()); }

std::shared_ptr<kb::KnowledgeBaseState> knowledge_base_for_gateway(shell::App& app) {
  auto registered = app.state<kb::KnowledgeBaseState>();
  if (!registered) return nullptr;
  // A value of its own that shares the registered handles.
  return std::make_shared<kb::KnowledgeBaseState>(*registered);
}

}  // namespace orbitane::app
