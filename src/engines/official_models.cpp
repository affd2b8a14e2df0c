#include "engines/official_models.hpp"

#include "core/log.hpp"

namespace orbitane::engines {

void preload_official_models(std::shared_ptr<OfficialModelCache>) {
  log::out("[ModelManager] 官方模型列表预加载暂不可用");
}

}  // namespace orbitane::engines
