#include "support/log_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "core/log.hpp"

namespace orbitane::test {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mutex_);
    return lines;
  }

  bool wait_for(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lk(mutex_);
    return written.wait_for(lk, limit, [&] {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
  }

 private:
  std::vector<std::string> lines;
  std::condition_variable written;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const char* tag = msg.level == spdlog::level::info   ? "I "
                      : msg.level == spdlog::level::warn ? "W "
                      : msg.level == spdlog::level::err  ? "E "
                                                         : "D ";
    lines.push_back(tag + std::string(msg.payload.data(), msg.payload.size()));
    written.notify_all();
  }
  void flush_() override {}
};

struct LogCapture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) { log::app().sinks().push_back(impl_->sink); }

LogCapture::~LogCapture() {
  auto& sinks = log::app().sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), impl_->sink), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
  return impl_->sink->snapshot();
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds limit) const {
  return impl_->sink->wait_for(text, limit);
}

}  // namespace orbitane::test
