// orbitane-ocr-helper: the OCR helper process on the system OCR (see desktop/ocr_helper.hpp).
#include <csignal>
#include <iostream>

#include "desktop/ocr_helper.hpp"
#include "platform/linux/system_ocr.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  // The helper reads images at their own size, as tesseract itself does; the boxes are then pixels
  // of the file as they are.
  auto engine = orbitane::platform::make_linux_system_ocr({.enlarge_narrow = false});
  return orbitane::desktop::run_ocr_helper(std::cin, std::cout, *engine);
}
