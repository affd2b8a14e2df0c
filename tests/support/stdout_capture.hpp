#pragma once
// Collects what the process writes to its standard output while it lives (component lines such
// as "[ProcessManager] ..." go there), for tests that check those lines.
#include <filesystem>
#include <string>
#include <vector>

namespace orbitane::test {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();  // restores standard output and writes what was captured to it
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // The complete lines written so far.
  std::vector<std::string> lines() const;
  // How many of them begin with `prefix`.
  std::size_t count(std::string_view prefix) const;

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace orbitane::test
