#pragma once
// Bytes in a named character encoding to UTF-8, with the labels and decoders of the WHATWG
// Encoding Standard (what browsers do with a charset): "gbk", "latin1" or "utf-16" name the same
// encodings there as here. The multi-byte and most single-byte decoders are ICU's converters.
//
// All functions are pure and safe to call from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace orbitane::text {

// The canonical name of the encoding a label stands for ("gbk" -> "GBK", " Latin1 " ->
// "windows-1252"): leading and trailing ASCII white space is ignored, letters compare without
// case. None for a label the standard does not know.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The encoding a byte-order mark at the start of `bytes` names ("UTF-8", "UTF-16LE", "UTF-16BE"),
// and the mark's length; none without a mark.
struct Bom {
  std::string_view encoding;
  std::size_t length = 0;
};
std::optional<Bom> sniff_bom(std::string_view bytes);

// Decodes `bytes` in `encoding` (a canonical name from encoding_for_label), each malformed or
// unmapped sequence becoming U+FFFD. A byte-order mark is not looked at here: it decodes as the
// character it is. An encoding this build cannot decode is read as UTF-8.
std::string decode_lossy(std::string_view bytes, std::string_view encoding);

// As decode_lossy, but none at the first malformed or unmapped sequence (a decoding cascade tries
// the next candidate then). "replacement" always fails on non-empty input.
std::optional<std::string> decode_exact(std::string_view bytes, std::string_view encoding);

// The standard's "decode": a byte-order mark wins over the label and is dropped; otherwise the
// label's encoding, UTF-8 when the label is empty or unknown. Malformed sequences become U+FFFD.
std::string decode_with_label(std::string_view bytes, std::string_view label);

// The value of the charset parameter of a Content-Type header value ("text/html; charset=GBK" ->
// "GBK"), quotes removed; none when it names none.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

}  // namespace orbitane::text
