#pragma once
// Orbitane's own OCR helper: speaks the helper protocol (one {"image_path": ...} request per input
// line, one reply per output line) on top of the system OCR, one box per recognised line.
//
// Replies: {"code":100,"data":[{"box":[[l,t],[r,t],[r,b],[l,b]],"text":...,"score":...}]} on
// success (an empty "data" when the image holds no text); {"code":200,"data":null,"msg":...} when
// the image cannot be read; {"code":300,"data":null,"msg":...} for a request it cannot understand.
#include <iosfwd>

#include "core/json.hpp"
#include "platform/system_ocr.hpp"

namespace orbitane::desktop {

// The reply to one request line.
OrderedJson ocr_helper_reply(std::string_view request_line, platform::SystemOcr& engine);

// Serves requests until the input ends; every reply is flushed at once. Returns the exit code.
int run_ocr_helper(std::istream& in, std::ostream& out, platform::SystemOcr& engine);

}  // namespace orbitane::desktop
