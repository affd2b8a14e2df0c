#pragma once
// The local AI gateway's start.
#include <filesystem>
#include <memory>

namespace orbitane::kb {
struct KnowledgeBaseState;
}

namespace orbitane::gateway {

// Start-up task (runs on the asynchronous runtime; nobody waits for it): serves the gateway on
// 127.0.0.1:9507 with the knowledge base shared with the commands and `base_dir`, the default
// data folder.
void start_chat_server(std::shared_ptr<kb::KnowledgeBaseState> kb_state, std::filesystem::path base_dir);

}  // namespace orbitane::gateway
