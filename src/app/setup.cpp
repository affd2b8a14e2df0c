#include "app/setup.hpp"

#include <memory>

#include "core/log.hpp"
#include "engines/managed_engine_state.hpp"

namespace orbitane::app {

Status on_setup(shell::App& app) {
  log::info("[Startup] 开始初始化应用...");
  app.manage(std::make_shared<engines::ManagedEngineState>());
  log::info("[Startup] 初始化完成，等待主窗口前端加载...");
  return {};
}

}  // namespace orbitane::app
