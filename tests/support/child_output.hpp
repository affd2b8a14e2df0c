#pragma once
// A child process's output, read as it comes.
#include <regex>
#include <string>

namespace orbitane::test {

class ChildOutput {
 public:
  explicit ChildOutput(int fd) : fd_(fd) {}
  // Reads until `re` matches what was read so far (at most 20 s, or until the output ends).
  bool wait_for(const std::regex& re, std::smatch* m = nullptr);
  const std::string& text() const { return buf_; }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace orbitane::test
