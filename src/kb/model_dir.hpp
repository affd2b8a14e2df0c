#pragma once
#include <filesystem>

namespace orbitane::kb {

// The local embedding-model folder, filled by the model installer and preferred by the embedding
// manager: <roaming app data>/com.korv.orbitane/Orbitane_Data/knowledge_base/local_model/
// bge-small-zh-v1.5. Not created here.
std::filesystem::path local_model_dir();

}  // namespace orbitane::kb
