#pragma once
// Collects the lines written to the application log while it lives (install it after anything
// that re-initialises the log).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbitane::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The messages (without time stamp and level) in order, each prefixed by "I ", "W ", "E ", "D ".
  std::vector<std::string> lines() const;
  // Waits until a line containing `text` has been written (true), at most `limit`.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orbitane::test
