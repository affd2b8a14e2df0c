#pragma once
// An OCR engine that answers scripted pages: what a test sets is what every recognition returns
// (words without rectangles included), in a supported language, for a file that can be opened
// (its contents are not read) or bytes that are not empty. Records "recognize <path> <tag>" ("-"
// for the profile languages); failure by operation "recognize", targeted by path.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/sim_recorder.hpp"
#include "platform/system_ocr.hpp"

namespace orbitane::platform {

class SimSystemOcr final : public SystemOcr, public SimRecorder {
 public:
  bool is_language_supported(std::string_view tag) override;
  std::vector<std::string> profile_languages() override;
  Result<OcrPage> recognize_file(const std::filesystem::path& image, std::string_view tag) override;
  // Records "recognize_encoded <byte count> <tag>"; failure by "recognize", target "<memory>".
  Result<OcrPage> recognize_encoded(std::string_view bytes, std::string_view tag) override;

  // The page every recognition answers (an empty one at first).
  void set_page(OcrPage page);
  // Supported tags ({"en-US"} at first) and profile languages ({"en-US"} at first).
  void set_supported(std::set<std::string> tags);
  void set_profile_languages(std::vector<std::string> tags);

 private:
  Result<OcrPage> scripted_page(std::string_view tag);

  std::mutex mu_;
  OcrPage page_;
  std::set<std::string> supported_{"en-US"};
  std::vector<std::string> profile_{"en-US"};
};

std::shared_ptr<SimSystemOcr> make_sim_system_ocr();

}  // namespace orbitane::platform
