#pragma once
// The knowledge base's shared state, created once at start-up and handed to its commands and to
// the gateway by handle.
#include <memory>

#include "kb/embedding_manager.hpp"

namespace orbitane::kb {

struct KnowledgeBaseState {
  std::shared_ptr<EmbeddingManager> embedding_manager;
};

}  // namespace orbitane::kb
