#pragma once
// The local inference server as one child process: started on a model of the models folder,
// stopped, and asked after without waiting.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engines/engine_settings.hpp"
#include "engines/managed_engine_state.hpp"
#include "platform/process.hpp"

namespace orbitane::engines {

inline constexpr std::uint32_t kDefaultContextSize = 16384;

// The server's arguments after the program path.
std::vector<std::string> server_arguments(const std::string& model_file, std::uint16_t port, std::uint32_t ctx_size);

// start_engine {modelId, port?, ctxSize?, dataRoot?}: starts the server on the first entry of the
// model folder with the extension gguf (any letter case). Answers "引擎已启动，正在加载模型 {id}",
// or "引擎已在运行中" when a process is recorded (without starting another). Holds
// `server_process` throughout, so concurrent starts make one process.
Result<Json> start_engine(const EngineSettings& settings, platform::Processes& processes, ManagedEngineState& state,
                          const std::string& model_id,
                          std::optional<std::uint16_t> port, std::optional<std::uint32_t> ctx_size,
                          const std::optional<std::string>& data_root);

// stop_engine: kills and reaps the recorded process; "引擎已停止", or "没有运行中的引擎实例".
Result<Json> stop_engine(ManagedEngineState& state);

// get_engine_status: {installed, running, loaded_model, port, exe_file_size}; notices a process
// that has exited (without waiting) and clears the state.
Result<OrderedJson> get_engine_status(const EngineSettings& settings, ManagedEngineState& state);

}  // namespace orbitane::engines
