/*
 * Manages a single server process through ManagedEngineState, whose process, port and current
 * model each have their own lock. Starting and stopping hold the process lock throughout and take
 * the others inside it, and the status query nests the model lock in the same way when it cleans
 * up. New code must keep that order, process first, or two calls can deadlock. A recorded process
 * stays recorded until stop_engine or get_engine_status clears it.
 */
#include "engines/server_lifecycle.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/log.hpp"
#include "engines/model_files.hpp"
#include "engines/server_install.hpp"

namespace orbitane::engines {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTag = "[LlamaEngine]";

// Returns the bare error so that it converts to both result types used below, Result<Json> and
// Result<OrderedJson>.
std::unexpected<std::string> lock_error() { return std::unexpected(std::string(lock_error_text)); }

// Changes ASCII letters only, so the outcome does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_gguf(std::string_view name) {
  std::string_view ext = file_extension(name);
  // The extension is compared without its dot, so anything but four characters can be turned away
  // before lowering; "GGUF" and "gguf" both pass.
  if (ext.size() != 4) return false;
  std::string l;
  for (char c : ext) l.push_back(lower(c));
  return l == "gguf";
}

}  // namespace

// The loopback host keeps the server reachable from this machine alone.
std::vector<std::string> server_arguments(const std::string& model_file, std::uint16_t port, std::uint32_t ctx_size) {
  return {"--model", model_file, "--port", std::to_string(port), "--ctx-size", std::to_string(ctx_size),
          "--host", "127.0.0.1"};
}

Result<Json> start_engine(const EngineSettings& settings, platform::Processes& processes, ManagedEngineState& state,
                          const std::string& model_id,
                          std::optional<std::uint16_t> port, std::optional<std::uint32_t> ctx_size,
                          const std::optional<std::string>& data_root) {
  auto process = state.server_process.lock();
  if (!process) return lock_error();
  // The first star opens the lock result, the second reaches the guarded process pointer; null
  // means nothing is recorded.
  if (**process) return Json("引擎已在运行中");

  // The id names one folder below the models root, nothing else.
  if (auto r = check_model_id(model_id); !r) return std::unexpected(r.error());
  const fs::path root = settings.models_dir(data_root);
  const fs::path folder = root / model_id;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return fail("模型 {} 不存在", model_id);
  if (auto r = ensure_path_within_root(root, folder); !r) return std::unexpected(r.error());
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("读取模型目录失败: {}", ec.message());
  std::optional<fs::path> model;
  // Directory order is unspecified, so with several gguf files the choice is up to the file
  // system. A read error ends the walk and, with no model found yet, leads to the "not found"
  // answer below.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_gguf(it->path().filename().native())) {
      model = it->path();
      break;
    }
  }
  if (!model) return fail("模型目录 {} 中未找到 .gguf 文件", model_id);

  auto program = resolve_server_program(settings);
  if (!program) return fail_text("引擎未安装，请先安装引擎");

  const std::uint16_t p = port.value_or(ManagedEngineState::kDefaultPort);
  const std::uint32_t ctx = ctx_size.value_or(kDefaultContextSize);
  log::outf("{} 启动引擎: model={}, port={}, ctx={}", kTag, log::quoted(model->string()), p, ctx);
  // Success means that the process was created, not that the model is loaded, hence the wording of
  // the answer. On failure the state has not been touched yet.
  auto child = processes.spawn(program->string(), server_arguments(model->string(), p, ctx));
  if (!child) return fail("启动 llama-server 失败: {}", child.error());
  **process = std::move(*child);

  {
    // The inner block releases the port lock before the model lock is taken; the process lock
    // stays held over both.
    auto g = state.server_port.lock();
    if (!g) return lock_error();
    **g = p;
  }
  auto current = state.current_model.lock();
  if (!current) return lock_error();
  **current = model_id;
  log::outf("{} 引擎已启动，端口 {}", kTag, p);
  return Json(fmt::format("引擎已启动，正在加载模型 {}", model_id));
}

Result<Json> stop_engine(ManagedEngineState& state) {
  auto process = state.server_process.lock();
  if (!process) return lock_error();
  // The pointer is taken out of the state first, so the record is empty however terminate and wait
  // turn out. The lock is kept until the return, so a concurrent start cannot spawn before the old
  // process has been waited for.
  std::unique_ptr<platform::ChildProcess> child = std::exchange(**process, nullptr);
  if (!child) return Json("没有运行中的引擎实例");
  log::outf("{} 正在停止引擎...", kTag);
  (void)child->terminate();
  (void)child->wait();
  auto current = state.current_model.lock();
  if (!current) return lock_error();
  **current = std::nullopt;
  return Json("引擎已停止");
}

Result<OrderedJson> get_engine_status(const EngineSettings& settings, ManagedEngineState& state) {
  // Looked up before any lock is taken, so file system work does not hold up a start or stop.
  auto program = resolve_server_program(settings);
  bool running = false;
  {
    auto process = state.server_process.lock();
    if (!process) return lock_error();
    if (**process) {
      // Three outcomes: an error drops the process record, an exit status clears process and
      // model, and an empty value means it is still running.
      auto exited = (**process)->try_wait();
      if (!exited) {
        log::outf("{} 检查进程状态失败: {}", kTag, exited.error());
        **process = nullptr;
      } else if (*exited) {
        log::outf("{} 托管进程已退出，清理状态", kTag);
        **process = nullptr;
        auto current = state.current_model.lock();
        if (!current) return lock_error();
        **current = std::nullopt;
      } else {
        running = true;
      }
    }
  }
  Json loaded;
  {
    auto current = state.current_model.lock();
    if (!current) return lock_error();
    loaded = **current ? Json(***current) : Json(nullptr);
  }
  std::uint16_t port = 0;
  {
    auto g = state.server_port.lock();
    if (!g) return lock_error();
    // This is the last recorded port; neither stopping nor a noticed exit resets it, so it has to
    // be read together with "running".
    port = **g;
  }
  // The size floor guards against a broken download: a program found on the PATH is the
  // system's and is taken as it is.
  Json size = nullptr;
  if (program && program->parent_path() == settings.llama_engine_dir()) {
    struct stat st {};
    // A failed stat leaves the size null rather than failing the whole query.
    if (::stat(program->c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
  }
  return OrderedJson{{"installed", program.has_value()},
                     {"running", running},
                     {"loaded_model", loaded},
                     {"port", port},
                     {"exe_file_size", size}};
}

}  // namespace orbitane::engines
