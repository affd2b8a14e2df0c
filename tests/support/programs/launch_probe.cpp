// Starts the program named by its arguments through the launcher, prints "started" and waits to be
// killed: the tests end it with SIGKILL and check that what it started lives on.
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/linux/launcher.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  auto r = orbitane::platform::make_linux_launcher()->start(argv[1], args);
  std::printf("%s\n", r ? "started" : r.error().text.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
