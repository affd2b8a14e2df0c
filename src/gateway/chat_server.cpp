#include "gateway/chat_server.hpp"

#include "core/log.hpp"

namespace orbitane::gateway {

void start_chat_server(std::shared_ptr<kb::KnowledgeBaseState>, std::filesystem::path) {
  log::out("[ChatServer] 本地 AI 网关暂不可用");
}

}  // namespace orbitane::gateway
