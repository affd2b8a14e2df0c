#pragma once
// The gateway's route handlers and what they share. Each handler answers through `res`; a body
// that does not decode never reaches a handler (the router answers it).
#include <memory>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "gateway/origin.hpp"
#include "gateway/records.hpp"
#include "gateway/state.hpp"
#include "shell/headless/http_server.hpp"

namespace orbitane::gateway {

namespace web = shell::http;

// One request as a handler sees it. A handler fills `res`, which is sent when it returns, or
// answers through `exchange` itself (a stream) and sets `answered`.
struct Call {
  ChatServerState& state;
  const web::RequestHead& req;
  web::Response& res;
  std::shared_ptr<web::Exchange> exchange;
  std::optional<std::string> origin;  // the Origin header; none when the request sent none
  Caller caller = Caller::other;
  bool app_origin = false;            // a page of the application or of a mini-app, or the application
  // Raised when the gateway stops, and for an answer streamed through `exchange`, when its client
  // leaves: work for the request is then abandoned.
  std::shared_ptr<CancelToken> gone;
  bool answered = false;
};

inline constexpr const char* kJsonType = "application/json";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";

void send_json(web::Response& res, const Json& body);         // keys ascending
void send_json(web::Response& res, const OrderedJson& body);  // keys in declared order
void send_text(web::Response& res, int status, std::string text);
// A status without a body.
void send_status(web::Response& res, int status);

// A path as answers and log lines show it (invalid UTF-8 replaced by U+FFFD).
std::string path_text(const std::filesystem::path& p);

// Runs f on the runtime's blocking pool and waits for it. The error is the task's own failure
// (it threw, or the runtime stopped before running it), which callers report as a failed task.
template <class F>
auto run_blocking(ChatServerState& state, F&& f) -> Result<std::invoke_result_t<F>> {
  try {
    auto done = state.runtime->blocking(std::forward<F>(f));
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      done.get();
      return {};
    } else {
      return done.get();
    }
  } catch (const std::future_error& e) {
    return fail_text(e.what());
  } catch (const std::exception& e) {
    return fail_text(e.what());
  }
}

// Configuration, health and identity.
void handle_health(Call& c);
void handle_list_models(Call& c);
void handle_set_root(Call& c, SetRootRequest r);
void handle_get_root(Call& c);
void handle_set_ai_provider(Call& c, SetAiConfigRequest r);
void handle_set_proxy_config(Call& c, SetProxyConfigRequest r);
void handle_get_machine_code(Call& c);

// Retrieval.
void handle_rag_query(Call& c, RagQueryRequest r);

// Book contents and sequential reading.
void handle_book_toc(Call& c, BookTocRequest r);
void handle_document_sequential(Call& c, DocumentSequentialRequest r);

// Streamed chat and the OpenAI-compatible relay.
void handle_chat_stream(Call& c, ChatStreamRequest r);
void handle_chat_completions(Call& c, OpenAiChatRequest r);

}  // namespace orbitane::gateway
