#pragma once
// The knowledge base's shared state, created once at start-up and handed to its commands and to
// the gateway by handle: the one embedding model of the process and the registry of the projects'
// vector databases.
#include <memory>

#include "kb/embedding_manager.hpp"
#include "kb/vector_store.hpp"

namespace orbitane::kb {

struct KnowledgeBaseState {
  std::shared_ptr<EmbeddingManager> embedding_manager;
  std::shared_ptr<VectorStore> vector_store = std::make_shared<VectorStore>();
};

}  // namespace orbitane::kb
