#pragma once
// A gateway on a free loopback port with its data folder in a temporary folder, and clients of it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/runtime.hpp"
#include "gateway/chat_server.hpp"
#include "kb/state.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::gateway {

// The application's key in tests: the fixture's clients present it unless asked not to.
inline const std::string kAppKey = "test-app-key";

inline GatewaySettings test_settings() {
  GatewaySettings s;
  s.port = 0;
  s.app_key = kAppKey;
  s.read_timeout = std::chrono::seconds(2);
  return s;
}

class GatewayFixture {
 public:
  explicit GatewayFixture(GatewaySettings s = test_settings(),
                          std::shared_ptr<kb::KnowledgeBaseState> kb = std::make_shared<kb::KnowledgeBaseState>())
      : kb_(std::move(kb)) {
    s.port = 0;
    auto r = ChatServer::start(std::move(s), kb_, dir_.path(), runtime_);
    if (!r) throw std::runtime_error(r.error());
    server_ = std::move(*r);
  }
  ~GatewayFixture() { server_->stop(); }

  const std::filesystem::path& base_dir() const { return dir_.path(); }
  int port() const { return server_->port(); }
  ChatServer& server() { return *server_; }
  Runtime& runtime() { return runtime_; }
  std::shared_ptr<kb::KnowledgeBaseState> kb() const { return kb_; }

  // A client of the application (with its key), or of anyone else on the machine.
  std::unique_ptr<httplib::Client> client(bool keyed = true) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
    c->set_read_timeout(std::chrono::seconds(20));
    if (keyed) c->set_default_headers({{"X-Orbitane-Gateway-Key", kAppKey}});
    return c;
  }
  httplib::Result get(const std::string& path, httplib::Headers h = {}, bool keyed = true) const {
    return client(keyed)->Get(path.c_str(), h);
  }
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers h = {},
                       const std::string& type = "application/json", bool keyed = true) const {
    return client(keyed)->Post(path.c_str(), h, body, type.c_str());
  }

 private:
  test::TempDir dir_;
  Runtime runtime_{Runtime::Options{2, 4}};
  std::shared_ptr<kb::KnowledgeBaseState> kb_;
  std::unique_ptr<ChatServer> server_;
};

// A session (folders and database) made by the session store below `root`; its database's path.
std::filesystem::path make_session(Runtime& rt, const std::filesystem::path& root, const std::string& id);

// Sends raw bytes on a fresh connection and reads until the server closes it or `limit` passes.
std::string raw_exchange(int port, const std::string& bytes,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

}  // namespace orbitane::gateway
