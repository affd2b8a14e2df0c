// orbitane-ocr-helper: the OCR helper process on the system OCR (see desktop/ocr_helper.hpp).
#include <csignal>
#include <iostream>

#include "desktop/ocr_helper.hpp"
#include "platform/linux/system_ocr.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  auto engine = orbitane::platform::make_linux_system_ocr();
  return orbitane::desktop::run_ocr_helper(std::cin, std::cout, *engine);
}
