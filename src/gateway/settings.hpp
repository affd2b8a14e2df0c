#pragma once
// Settings of the local AI gateway. The defaults are what the application runs with; tests shorten
// the time-outs and bind port 0.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orbitane::gateway {

// The origins under which the application serves its own pages. The page bridge of browser mode
// adds its own http://127.0.0.1:PORT origin at start-up, the desktop shell its page scheme.
inline const std::vector<std::string>& default_app_origins() {
  static const std::vector<std::string> origins = {"orbitane://localhost", "http://orbitane.localhost"};
  return origins;
}

// The origins of asset files, under which mini-app pages run.
inline const std::vector<std::string>& default_mini_app_origins() {
  static const std::vector<std::string> origins = {"asset://localhost", "http://asset.localhost"};
  return origins;
}

struct GatewaySettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 9507;  // 0: any free port, and no probe for a running copy

  // The check for a copy of the gateway that already holds the port.
  std::chrono::milliseconds probe_connect_timeout{500};
  std::chrono::milliseconds probe_read_timeout{500};

  // Origins compared whole, byte for byte. Pages of both may use the identity, retrieval, book and
  // chat routes and the relay's built-in token; the configuration routes take the application's
  // own requests only (app_key below).
  std::vector<std::string> app_origins = default_app_origins();
  std::vector<std::string> mini_app_origins = default_mini_app_origins();

  // The key of this launch that marks a request as the application's own (header
  // "X-Orbitane-Gateway-Key"): the application's HTTP plug-in adds it to its requests for this
  // gateway. Empty: the server makes a random one, which then nobody holds.
  std::string app_key;

  // The largest request body read; a larger one is answered 413. A body with a Content-Encoding
  // is refused (415) rather than inflated.
  std::size_t body_limit = 2 * 1024 * 1024;
  // Request bodies held at the same time, at their largest; beyond, a request is answered 503.
  unsigned max_bodies = 16;
  // Threads of the server: they read and write every connection and answer the quick routes (a
  // connection, an event stream or a slow client holds none); the routes that wait on the
  // database, the model or a provider run on threads of their own.
  unsigned server_threads = 2;
  // A client that takes longer to send a request's head (from its connection or the previous
  // answer), or its body, is dropped.
  std::chrono::seconds read_timeout{5};
  std::chrono::seconds body_timeout{30};

  // The streamed chat's upstream when a request names none, for the default model.
  std::string default_chat_endpoint = "https://api.deepseek.com/chat/completions";
  // The relay's second key, accepted from the application's own pages only.
  std::string builtin_app_token = "orbitane-app-local-key";
  // Upstream calls of the chat stream and the relay: connecting, and silence once connected.
  std::chrono::milliseconds upstream_connect_timeout{30'000};
  std::chrono::milliseconds upstream_idle_timeout{300'000};
  // Idle provider clients kept with their connections, per provider.
  std::size_t upstream_idle_per_provider = 4;
  // How long the chat stream reads what a provider sends after its end marker, so the answer ends
  // properly and its connection is kept (a longer tail is cut off, and the connection with it).
  std::chrono::milliseconds upstream_tail_time{2'000};
};

}  // namespace orbitane::gateway
