#pragma once
// The OCR answer records and the OCR helper's reply records, with their JSON forms.
//
// Reading: a record is a JSON object (unnamed keys ignored, a named key given twice refused) or an
// array holding exactly its field values in declaration order. Writing: keys in declaration order,
// numbers in the shortest form that reads back to the same double (10 as 10.0), a number that is
// not finite as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/strict_json.hpp"

namespace orbitane::desktop {

struct OcrLine {
  std::string text;
  double x = 0, y = 0, width = 0, height = 0;  // pixels of the image file
};

struct OcrResult {
  std::string full_text;
  std::vector<OcrLine> lines;
};

// One text box of the helper's reply.
struct RapidOcrItem {
  std::vector<std::vector<double>> box;  // corner points: x, y (further numbers ignored)
  std::string text;
  double score = 0;  // read, not used
};

// The helper's reply: `code` 100 is success; `data` missing and null both mean no boxes.
struct RapidOcrResponse {
  std::int32_t code = 0;
  std::optional<std::vector<RapidOcrItem>> data;
};

OrderedJson to_json(const OcrResult& r);
OrderedJson to_json(const OcrLine& l);

// Readers of a parsed reply. `code` must be an integer in the signed 32-bit range: 100.0 and 1e2
// are refused.
Result<OcrResult> read_ocr_result(const StrictJson& j);
Result<RapidOcrResponse> read_rapid_ocr_response(const StrictJson& j);

}  // namespace orbitane::desktop
