#pragma once
// The local AI gateway: an HTTP server on 127.0.0.1 for local clients (mini-apps, the interface,
// OpenAI-style tools) with health, retrieval, book reading, streamed chat, the configuration the
// interface pushes, and a relay to the active chat-completions provider.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "gateway/settings.hpp"

namespace orbitane::kb {
struct KnowledgeBaseState;
}

namespace orbitane::shell::http {
class Server;
}

namespace orbitane::gateway {

struct ChatServerState;
class Router;

// A running gateway. Not copyable; stop() and the destructor are safe from any thread but the
// gateway's own.
class ChatServer {
 public:
  // Builds the state, binds settings.host:settings.port (a free port for 0; the port is not shared
  // with other sockets) and serves on threads of its own. `runtime`'s blocking pool runs SQLite, model loading and embedding, and must
  // outlive the server. Error: the bind failure.
  static Result<std::unique_ptr<ChatServer>> start(GatewaySettings settings,
                                                   std::shared_ptr<kb::KnowledgeBaseState> kb_state,
                                                   std::filesystem::path base_dir, Runtime& runtime);
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Bytes request bodies hold now (for tests).
  std::size_t body_bytes() const;

  // Ends every open connection (event streams included) and waits for the server's threads.
  // Idempotent.
  void stop();

 private:
  ChatServer() = default;
  std::shared_ptr<ChatServerState> state_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<shell::http::Server> http_;
  std::uint16_t port_ = 0;
  std::once_flag stopped_;
};

// What holds the configured port. A copy of this gateway is recognised by its health answer.
enum class PortHolder { free, this_gateway, other };
PortHolder probe_port(const GatewaySettings& settings);

// The gateway's start task: with a fixed port, first checks what holds it (another copy of this
// gateway: ends quietly; another program: logs that the port is taken and ends), then starts the
// server. Null when nothing was started.
std::unique_ptr<ChatServer> start_chat_server(std::shared_ptr<kb::KnowledgeBaseState> kb_state,
                                              std::filesystem::path base_dir, GatewaySettings settings,
                                              Runtime& runtime);

// The application's gateway: started in the background by the setup hook, stopped at exit.
// Thread-safe.
class Gateway {
 public:
  // Without an app_key in `settings`, makes this launch's.
  explicit Gateway(GatewaySettings settings);
  ~Gateway() { stop(); }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Runs start_chat_server on the calling thread (it may wait about a second for the port check);
  // does nothing once stop() was called, and a server that comes up meanwhile is stopped at once.
  void start(std::shared_ptr<kb::KnowledgeBaseState> kb_state, std::filesystem::path base_dir, Runtime& runtime);
  void stop();
  // The port served, once the server is up.
  std::optional<std::uint16_t> port() const;
  // The port served once start() has ended (or at once when it has): nothing when the server did
  // not come up, was stopped, or start() is still running after `limit`. Pages ask this rather
  // than assume a port, so they never reach another program's server on the configured one.
  std::optional<std::uint16_t> wait_port(std::chrono::milliseconds limit) const;
  const GatewaySettings& settings() const { return settings_; }
  // The key that marks the application's own requests (GatewaySettings::app_key).
  const std::string& key() const { return settings_.app_key; }

 private:
  const GatewaySettings settings_;
  mutable std::mutex mu_;
  mutable std::condition_variable settled_cv_;
  std::unique_ptr<ChatServer> server_;
  bool stopped_ = false;
  bool settled_ = false;  // start() has ended, or stop() was called
};

}  // namespace orbitane::gateway
