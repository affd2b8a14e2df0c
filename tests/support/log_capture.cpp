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

// One sink, never taken out of the log, hands each line to the captures alive: adding and removing
// a capture changes only its list, under its lock, so a line written on another thread meanwhile
// (the application's threads log while cases start and end) never meets a changing sink vector.
class CaptureDispatch final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void add(const std::shared_ptr<CaptureSink>& c) {
    std::lock_guard lk(mutex_);
    captures.push_back(c);
  }
  void remove(const std::shared_ptr<CaptureSink>& c) {
    std::lock_guard lk(mutex_);
    captures.erase(std::remove(captures.begin(), captures.end(), c), captures.end());
  }

 private:
  std::vector<std::shared_ptr<CaptureSink>> captures;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    for (const auto& c : captures) c->log(msg);
  }
  void flush_() override {}
};

std::shared_ptr<CaptureDispatch> dispatch() {
  static const auto d = std::make_shared<CaptureDispatch>();
  return d;
}

struct LogCapture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
  // The log set up anew (a build of the application does) has a sink vector of its own.
  auto& sinks = log::app().sinks();
  if (std::find(sinks.begin(), sinks.end(), dispatch()) == sinks.end()) sinks.push_back(dispatch());
  dispatch()->add(impl_->sink);
}

LogCapture::~LogCapture() { dispatch()->remove(impl_->sink); }

std::vector<std::string> LogCapture::lines() const {
  return impl_->sink->snapshot();
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds limit) const {
  return impl_->sink->wait_for(text, limit);
}

}  // namespace orbitane::test
