/*
 * Points descriptor 1 at a temporary file, so that direct writes and those of child processes are
 * caught along with stdio. Reading opens the file afresh by name, and destruction restores the
 * descriptor before replaying the text.
 */
#include "support/stdout_capture.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace orbitane::test {

StdoutCapture::StdoutCapture() {
  char name[] = "/tmp/orbitane-stdout-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("cannot create the capture file");
  file_ = name;
  // Text buffered earlier belongs to the real output, so it must leave before the switch.
  std::fflush(stdout);
  saved_ = ::dup(1);
  ::dup2(fd, 1);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() {
  // Moves the last buffered text into the file before descriptor 1 is restored.
  std::fflush(stdout);
  ::dup2(saved_, 1);
  ::close(saved_);
  // What was captured still reaches the real output (a test's failure messages among it).
  {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

std::vector<std::string> StdoutCapture::lines() const {
  std::fflush(stdout);
  std::ifstream in(file_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> out;
  std::string text = ss.str(), line;
  std::size_t at = 0, nl;
  // An unfinished last line is left out.
  while ((nl = text.find('\n', at)) != std::string::npos) {
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::size_t StdoutCapture::count(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& l : lines()) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace orbitane::test
