#pragma once
// The shared states whose types belong to the knowledge base and to the session subsystem.
#include <memory>

#include "shell/app.hpp"

namespace orbitane::kb {
struct KnowledgeBaseState;
}

namespace orbitane::app {

// Creates and registers `KnowledgeBaseState` (vector store first, then the embedding manager).
void register_knowledge_base_state(shell::App& app);
// Creates and registers `UserInfoState` (no user).
void register_user_info_state(shell::App& app);
// A knowledge-base state value for the gateway that shares the registered one's embedding manager
// and vector store; null when none is registered.
std::shared_ptr<kb::KnowledgeBaseState> knowledge_base_for_gateway(shell::App& app);

}  // namespace orbitane::app
