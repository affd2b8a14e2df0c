#pragma once
// The deep links the program was last opened with: those of its own start, then those of each
// later start handed over by a second instance. Thread-safe.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orbitane::app::plugins {

class CurrentLinks {
 public:
  explicit CurrentLinks(std::vector<std::string> urls = {}) : urls_(std::move(urls)) {}
  // Replaces the current links; no links leave them as they were.
  void set(std::vector<std::string> urls) {
    if (urls.empty()) return;
    std::lock_guard lk(mu_);
    urls_ = std::move(urls);
  }
  // None when the program was never opened with a link.
  std::optional<std::vector<std::string>> get() const {
    std::lock_guard lk(mu_);
    if (urls_.empty()) return std::nullopt;
    return urls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
};

}  // namespace orbitane::app::plugins
