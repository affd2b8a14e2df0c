#include "app/setup_states.hpp"

namespace orbitane::app {

// Filled in when the knowledge base and the session states join the build.
void register_knowledge_base_state(shell::App&) {}
void register_user_info_state(shell::App&) {}
std::shared_ptr<kb::KnowledgeBaseState> knowledge_base_for_gateway(shell::App&) { return nullptr; }

}  // namespace orbitane::app
