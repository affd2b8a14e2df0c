// Health, the model list, and the configuration the interface pushes.
#include <chrono>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "gateway/routes.hpp"

namespace orbitane::gateway {

// Handlers for small configuration and status requests, tied together by the shared
// ChatServerState. The setters replace whole values there, and later requests read them: a chat
// stream from the application's own pages can take its endpoint, key and model from
// ai_proxy_config, and the machine code answer comes from workstation_proxy_config.
void handle_health(Call& c) { send_json(c.res, OrderedJson{{"status", "ok"}, {"version", "0.1.0"}}); }

void handle_list_models(Call& c) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 reads as the epoch itself.
  auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // The created field is the time of this request, so it differs between calls. Without the clamp,
  // a clock at -5 s would become 18446744073709551611 in the unsigned cast.
  OrderedJson entry = {
      {"id", "orbitane"}, {"object", "model"}, {"created", static_cast<std::uint64_t>(secs)}, {"owned_by", "orbitane"}};
  send_json(c.res, OrderedJson{{"object", "list"}, {"data", OrderedJson::array({entry})}});
}

// An absent custom_root clears the setting, while an empty string counts as a value and is stored.
void handle_set_root(Call& c, SetRootRequest r) {
  std::string shown;
  if (r.custom_root) {
    // A NUL would cut the path short wherever the root is used.
    if (r.custom_root->find('\0') != std::string::npos) return send_text(c.res, 400, "custom_root 不能包含 NUL 字符");
    // Copied first, because the move below empties the request's string and the log and answer
    // still need it.
    shown = *r.custom_root;
    c.state.custom_root.set(std::move(*r.custom_root));
    log::outf("[ChatServer] ✅ 自定义数据根目录已设置: {}", shown);
  } else {
    c.state.custom_root.set(std::nullopt);
    // Built only for the log and the answer; the state itself holds no root.
    shown = path_text(c.state.base_dir / std::string(paths::kDataRootName));
    log::outf("[ChatServer] 已清除自定义根目录，使用默认: {}", shown);
  }
  send_json(c.res, OrderedJson{{"status", "ok"}, {"root_dir", shown}});
}

void handle_get_root(Call& c) {
  send_json(c.res, OrderedJson{{"status", "ok"}, {"root_dir", path_text(effective_data_root(c.state))}});
}

void handle_set_ai_provider(Call& c, SetAiConfigRequest r) {
  // Kept for the log line, since r.model is moved away next.
  std::string model = r.model;
  c.state.ai_proxy_config.set(AiProxyConfig{std::move(r.api_endpoint), std::move(r.api_key), std::move(r.model)});
  log::outf("[ChatServer] ✅ 全局 AI 代理配置已同步: Model = {}", model);
  send_json(c.res, OrderedJson{{"status", "ok"}});
}

void handle_set_proxy_config(Call& c, SetProxyConfigRequest r) {
  bool enabled = r.enabled;
  c.state.workstation_proxy_config.set(WorkstationProxyConfig{std::move(r.api_key), enabled});
  log::outf("[ChatServer] ✅ 本地工作站代理配置已同步: enabled = {}", enabled ? "true" : "false");
  send_json(c.res, OrderedJson{{"status", "ok"}});
}

void handle_get_machine_code(Call& c) {
  // The router has refused every origin but the application's own.
  auto proxy = c.state.workstation_proxy_config.get();
  // Before any configuration is pushed, the code is an empty string and the status still ok.
  send_json(c.res, Json{{"machine_code", proxy ? proxy->api_key : std::string()}, {"status", "ok"}});
}

}  // namespace orbitane::gateway
