// The OCR helper's reply lines as the application reads them (the strict parse, the helper's
// record, the result record, the conversion of boxes into lines), and the helper's own reading of
// a request line.
#include "desktop/ocr.hpp"
#include "desktop/ocr_helper.hpp"
#include "desktop/ocr_records.hpp"
#include "desktop/strict_json.hpp"
#include "fuzz_check.hpp"
#include "platform/system_ocr.hpp"

namespace orbitane {
namespace {

// An engine that reads one fixed line from any image.
class FixedOcr final : public platform::SystemOcr {
 public:
  bool is_language_supported(std::string_view) override { return true; }
  std::vector<std::string> profile_languages() override { return {"en-US"}; }
  Result<platform::OcrPage> recognize_file(const std::filesystem::path&, std::string_view) override { return page(); }
  Result<platform::OcrPage> recognize_encoded(std::string_view, std::string_view) override { return page(); }

 private:
  static platform::OcrPage page() {
    platform::OcrPage p;
    p.lines.push_back({{{.text = "word", .rect = platform::OcrRect{1, 2, 3, 4}, .confidence = 90}}});
    return p;
  }
};

}  // namespace
}  // namespace orbitane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  using namespace orbitane::desktop;
  const std::string_view line = fuzz::text_of(data, size);
  if (auto reply = parse_strict_json(line)) {
    if (auto r = read_rapid_ocr_response(*reply); r && r->data) {
      if (auto converted = convert_helper_reply(*r)) (void)to_json(*converted);
    }
    if (auto r = read_ocr_result(*reply)) {
      // Written out and read again, a result is the same result.
      auto again = parse_strict_json(to_compact(to_json(*r)));
      FUZZ_CHECK(again.has_value());
      auto back = read_ocr_result(*again);
      FUZZ_CHECK(back && back->full_text == r->full_text && back->lines.size() == r->lines.size());
    }
  }
  static FixedOcr engine;
  const OrderedJson answer = ocr_helper_reply(line, engine);
  FUZZ_CHECK(answer.is_object() && answer.contains("code"));
  return 0;
}
