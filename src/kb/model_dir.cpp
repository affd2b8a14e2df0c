/*
 * Joins fixed folder names onto the roaming application-data root, without checking that the
 * folder exists.
 */
#include "kb/model_dir.hpp"

#include "core/paths.hpp"

namespace orbitane::kb {

std::filesystem::path local_model_dir() {
  return paths::roaming_app_data() / "com.korv.orbitane" / std::string(paths::kDataRootName) /
         "knowledge_base" / "local_model" / "bge-small-zh-v1.5";
}

}  // namespace orbitane::kb
