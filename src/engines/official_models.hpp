#pragma once
// The start-up fetch of the official model list into the cache.
#include <memory>

#include "engines/official_model_cache.hpp"

namespace orbitane::engines {

// Start-up task (runs on the asynchronous runtime; nobody waits for it). A null cache drops the list.
void preload_official_models(std::shared_ptr<OfficialModelCache> cache);

}  // namespace orbitane::engines
