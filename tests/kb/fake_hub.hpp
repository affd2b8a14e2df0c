#pragma once
// A model hub on loopback: GET /{repo}/resolve/main/{file} answers root/{repo}/{file}, 404 when
// absent. Can hold requests until released, to catch a load in the middle of its download.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "support/tiny_model.hpp"

namespace orbitane::test {

class FakeHub {
 public:
  explicit FakeHub(std::filesystem::path root) : root_(std::move(root)) {
    server_.Get(R"(/(.+)/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        ++requests_;
        arrived_.notify_all();
        released_.wait(lock, [this] { return !holding_; });
      }
      std::filesystem::path file = root_ / req.matches[1].str() / req.matches[2].str();
      std::error_code ec;
      if (!std::filesystem::is_regular_file(file, ec)) {
        res.status = 404;
        return;
      }
      res.set_content(read_file(file), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();  // so stop() cannot come before listening
  }
  ~FakeHub() {
    release();
    server_.stop();
    thread_.join();
  }
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Requests arriving from now on wait until release().
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    released_.notify_all();
  }
  // Waits until at least n requests have arrived.
  void await_requests(int n) {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return requests_ >= n; });
  }

 private:
  std::filesystem::path root_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable arrived_, released_;
  int requests_ = 0;
  bool holding_ = false;
};

}  // namespace orbitane::test
