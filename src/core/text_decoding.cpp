/*
 * Turns bytes in a named character encoding into UTF-8. A label is first mapped to a canonical
 * name, and that name picks a route in the file-local decode: the utf8 helpers, one of two
 * table-free or table-driven single-byte loops, a fixed answer for "replacement", or an ICU
 * converter. The lossy and exact entry points share these routes and differ in one flag, which
 * says whether a bad sequence becomes U+FFFD or ends the work without a result. On the ICU route
 * text passes through a UTF-16 buffer piece by piece, while a callback deals with bad sequences.
 */
#include "core/text_decoding.hpp"

#include <array>
#include <memory>
#include <utility>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "core/utf8.hpp"

namespace orbitane::text {
namespace {

// Labels are stored in lower case and without blanks around them, because encoding_for_label folds
// and trims only the caller's text; a row with a capital letter would never match. Both views
// point at string literals, so a name handed out from here stays valid for the whole run.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The Encoding Standard's labels, by encoding.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"}, {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"},
    {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// ICU's converter for each encoding it decodes. The standard's GBK decoder is its gb18030
// decoder; its Big5, Shift_JIS and EUC-KR are the Windows-era supersets.
constexpr std::pair<std::string_view, const char*> kConverters[] = {
    {"IBM866", "ibm-866"},           {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},    {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},    {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},  {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},  {"KOI8-R", "KOI8-R"},           {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},      {"windows-874", "windows-874"}, {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"}, {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"}, {"windows-1256", "windows-1256"}, {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"}, {"x-mac-cyrillic", "x-mac-cyrillic"}, {"GBK", "gb18030"},
    {"gb18030", "gb18030"},          {"Big5", "Big5-HKSCS"},         {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},  {"Shift_JIS", "windows-31j"},   {"EUC-KR", "windows-949"},
    {"UTF-16BE", "UTF-16BE"},        {"UTF-16LE", "UTF-16LE"},
};

// windows-1252 bytes 0x80..0x9F; the rest of the upper half is Latin-1. Done here because ICU
// leaves the five unassigned bytes unmapped where the standard maps them to C1 controls.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The vertical tab (0x0B) is not in this set, unlike in std::isspace, and the locale has no
// influence.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Bytes outside A to Z pass unchanged, so non-ASCII letters are never folded.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Expects a canonical name, compared exactly, not a label. ISO-8859-16 has a label but no row in
// kConverters, so it gives nullptr here and decode takes its fallback.
const char* converter_name(std::string_view encoding) {
  for (const auto& [enc, name] : kConverters) {
    if (enc == encoding) return name;
  }
  return nullptr;
}

// Lets unique_ptr close the converter on every return path of decode_icu.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// What the to-Unicode callback does with a bad sequence.
struct BadSequence {
  bool fail = false;  // stop (decode_exact) instead of writing U+FFFD
  // Set for each sequence the callback counts as bad; a 0x80 read as the euro sign leaves it
  // false.
  bool seen = false;
  // GBK and gb18030 read a lone 0x80 as U+20AC, which ICU's converter has no mapping for.
  bool euro_at_0x80 = false;
};

// ICU calls this with `err` already set to the failure. Clearing it tells ICU to carry on after
// the sequence, leaving it set stops ucnv_toUnicode. `context` is the BadSequence on decode_icu's
// stack.
void on_bad_sequence(const void* context, UConverterToUnicodeArgs* args, const char* units, int32_t length,
                     UConverterCallbackReason reason, UErrorCode* err) {
  // This must come before any use of `context`: decode_icu declares its BadSequence after the
  // converter, so the object is already gone when closing the converter calls back here.
  if (reason > UCNV_IRREGULAR) return;  // reset, close and clone carry no bad bytes
  auto* bad = static_cast<BadSequence*>(const_cast<void*>(context));
  // Tested before `seen` is set, so the euro sign counts as good input in exact mode too. With GBK
  // the bytes 41 80 give "A" and U+20AC. The length test keeps longer bad sequences that merely
  // begin with 0x80 out of this case.
  if (bad->euro_at_0x80 && length == 1 && static_cast<unsigned char>(units[0]) == 0x80) {
    *err = U_ZERO_ERROR;
    static const UChar kEuro = 0x20AC;
    ucnv_cbToUWriteUChars(args, &kEuro, 1, 0, err);
    return;
  }
  bad->seen = true;
  if (bad->fail) return;  // the error stays set and ends the conversion
  *err = U_ZERO_ERROR;
  static const UChar kSub = 0xFFFD;
  // When the target buffer is full, ICU keeps the unit inside the converter and reports an
  // overflow, which the loop in decode_icu answers with another round.
  ucnv_cbToUWriteUChars(args, &kSub, 1, 0, err);
}

// Appends UTF-16 code units as UTF-8, in one pass over the piece. A lead surrogate at the end is
// kept in `carry` for the next piece; a lone surrogate cannot come out of a converter, but would
// become U+FFFD.
void append_utf16(std::string& out, const UChar* s, int32_t n, UChar& carry) {
  // An empty piece has no s[0] to look at, and leaves a waiting lead surrogate in `carry` for the
  // piece after it.
  if (n <= 0) return;
  if (carry != 0) {
    if (U16_IS_TRAIL(s[0])) {
      // The pair was split between two pieces: a carried 0xD83D and a first unit 0xDE00 join to
      // U+1F600. The trail is then skipped so that it is not converted a second time.
      utf8::append(out, U16_GET_SUPPLEMENTARY(carry, s[0]));
      ++s;
      --n;
    } else {
      // The carried lead has no partner. s[0] is not consumed and is converted below as usual.
      utf8::append(out, 0xFFFD);
    }
    carry = 0;
  }
  // The count is tested again because joining a pair may have used up the only unit. Converting a
  // lead at the end now would turn half a character into U+FFFD.
  if (n > 0 && U16_IS_LEAD(s[n - 1])) {
    carry = s[n - 1];
    --n;
  }
  if (n == 0) return;
  // A unit gives at most three bytes (a surrogate pair four for two units).
  const std::size_t at = out.size();
  // decode_icu passes at most 16 * 1024 units, so this is at most 49152 and fits the int32_t that
  // ICU takes.
  const auto room = static_cast<std::size_t>(n) * 3;
  int32_t written = 0;
  // Grows the string without first filling the new part with zeros. The lambda's return value
  // becomes the new length, so a failed conversion returns `at` and keeps just the text that was
  // there before.
  out.resize_and_overwrite(at + room, [&](char* p, std::size_t) {
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8WithSub(p + at, static_cast<int32_t>(room), &written, s, n, 0xFFFD, nullptr, &err);
    return U_SUCCESS(err) ? at + static_cast<std::size_t>(written) : at;
  });
}

// Runs the whole input through one converter, in as many rounds as the fixed buffer needs. The
// converter's state and `src` carry over from round to round, `carry` does the same for a split
// surrogate pair.
std::optional<std::string> decode_icu(std::string_view bytes, const char* name, bool fail) {
  UErrorCode err = U_ZERO_ERROR;
  Converter cnv(ucnv_open(name, &err));
  // When ICU cannot open the converter, lossy decoding reads the bytes as UTF-8 and exact decoding
  // gives up.
  if (U_FAILURE(err) || !cnv) return fail ? std::nullopt : std::optional<std::string>(utf8::lossy(bytes));
  // Compares the converter's name, not the encoding's, which covers GBK as well because its row in
  // kConverters also names gb18030.
  BadSequence bad{fail, false, std::string_view(name) == "gb18030"};
  ucnv_setToUCallBack(cnv.get(), on_bad_sequence, &bad, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;

  std::string out;
  // Room for half as much again: 1000 bytes holding 500 two-byte characters need 1500 if each
  // becomes three bytes of UTF-8. It is a starting size, and the string still grows when needed.
  out.reserve(bytes.size() + bytes.size() / 2);
  std::array<UChar, 16 * 1024> buf;
  const char* src = bytes.data();
  const char* const end = src + bytes.size();
  UChar carry = 0;
  for (;;) {
    UChar* target = buf.data();
    // Has to be cleared each round, since ICU functions return at once when they are entered with
    // a failure code, and an overflow is one.
    err = U_ZERO_ERROR;
    // ICU moves `src` past what it has read and `target` past what it has written. The flush
    // argument is true in every round because `end` is the real end of the input, so a sequence
    // cut off there is reported as bad instead of being held back for more bytes.
    ucnv_toUnicode(cnv.get(), &target, buf.data() + buf.size(), &src, end, nullptr, true, &err);
    // Comes before the error checks because a round that ends in an overflow has still filled the
    // buffer with good text.
    append_utf16(out, buf.data(), static_cast<int32_t>(target - buf.data()), carry);
    // An overflow only means that more output is waiting. U_FAILURE is true for it as well, so
    // this test must stay ahead of the next one.
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(err) || (fail && bad.seen)) return std::nullopt;
    break;
  }
  // The input ended on a lead surrogate, and no further piece can bring its trail.
  if (carry != 0) utf8::append(out, 0xFFFD);
  return out;
}

// Each of the 256 byte values has a mapping, so there is no bad input and no fail flag. Byte 0xE9
// becomes U+00E9 directly.
std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for ASCII in the test
    // below.
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else if (b < 0xA0) {
      // Byte 0x93 gives index 19, which holds U+201C, the left double quotation mark.
      utf8::append(out, kWindows1252High[b - 0x80]);
    } else {
      utf8::append(out, b);
    }
  }
  return out;
}

// Moves the upper half into the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF. No
// byte is lost or rejected, so this cannot fail either.
std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      utf8::append(out, 0xF780 + b - 0x80);
    }
  }
  return out;
}

// `encoding` must be spelled canonically, as these comparisons are case-sensitive: "utf-8" misses
// the first branch and has no converter row, so it ends in the fallback, which in exact mode means
// no result even for valid text.
std::optional<std::string> decode(std::string_view bytes, std::string_view encoding, bool fail) {
  if (encoding == "UTF-8") {
    if (fail) return utf8::is_valid(bytes) ? std::optional<std::string>(std::string(bytes)) : std::nullopt;
    return utf8::lossy(bytes);
  }
  if (encoding == "windows-1252") return decode_windows_1252(bytes);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  if (encoding == "replacement") {
    // Input of whatever length gives a single U+FFFD in lossy mode, but no input gives no output,
    // in both modes.
    if (bytes.empty()) return std::string();
    if (fail) return std::nullopt;
    return std::string(kReplacementChar);
  }
  const char* name = converter_name(encoding);
  if (!name) return fail ? std::nullopt : std::optional<std::string>(utf8::lossy(bytes));
  return decode_icu(bytes, name, fail);
}

}  // namespace

// A label that is empty after trimming matches no row and gives none.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  label = trim_ascii_space(label);
  for (const auto& l : kLabels) {
    // Equal lengths are also what makes it valid to index both texts with the same `i` below.
    if (l.label.size() != label.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < label.size() && same; ++i) same = ascii_lower(label[i]) == l.label[i];
    if (same) return l.encoding;
  }
  return std::nullopt;
}

// Input shorter than a mark does not match it. The names are spelled as decode expects them, and
// the length tells the caller how much to cut off.
std::optional<Bom> sniff_bom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return Bom{"UTF-8", 3};
  if (bytes.starts_with("\xFE\xFF")) return Bom{"UTF-16BE", 2};
  if (bytes.starts_with("\xFF\xFE")) return Bom{"UTF-16LE", 2};
  return std::nullopt;
}

std::string decode_lossy(std::string_view bytes, std::string_view encoding) {
  return *decode(bytes, encoding, false);
}

// For windows-1252 and x-user-defined this always succeeds, since they map every byte, so a
// cascade never gets past either of them.
std::optional<std::string> decode_exact(std::string_view bytes, std::string_view encoding) {
  return decode(bytes, encoding, true);
}

std::string decode_with_label(std::string_view bytes, std::string_view label) {
  // The mark is cut off here because the decoders would keep it as a character. The bytes EF BB BF
  // 41 with the label "gbk" give "A", read as UTF-8.
  if (auto bom = sniff_bom(bytes)) return decode_lossy(bytes.substr(bom->length), bom->encoding);
  return decode_lossy(bytes, encoding_for_label(label).value_or("UTF-8"));
}

// Goes through the parameters in order and stops at the first one named charset. The value is
// returned as written, without a check that it is a known label.
std::optional<std::string> charset_of_content_type(std::string_view ct) {
  // Parameters follow the media type, separated by ';'; a quoted value may hold ';'.
  std::size_t i = ct.find(';');
  while (i != std::string_view::npos && i < ct.size()) {
    // At this point `i` is on the ';' before a parameter; each path through the loop leaves it on
    // the next ';' or past the end.
    ++i;
    while (i < ct.size() && is_ascii_space(ct[i])) ++i;
    std::size_t eq = i;
    while (eq < ct.size() && ct[eq] != '=' && ct[eq] != ';') ++eq;
    std::string_view name = trim_ascii_space(ct.substr(i, eq - i));
    // A parameter without '=' has no value and is passed over.
    if (eq >= ct.size() || ct[eq] == ';') {
      i = eq;
      continue;
    }
    std::size_t v = eq + 1;
    std::string value;
    if (v < ct.size() && ct[v] == '"') {
      ++v;
      while (v < ct.size() && ct[v] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. One at the very end of the header has nothing to escape and is kept.
        if (ct[v] == '\\' && v + 1 < ct.size()) ++v;
        value += ct[v++];
      }
      // `v` is on the closing quote or at the end. Searching from here skips any ';' inside the
      // quotes, as in a="x;y"; charset=GBK.
      i = ct.find(';', v);
    } else {
      std::size_t stop = ct.find(';', v);
      value = std::string(trim_ascii_space(ct.substr(v, stop == std::string_view::npos ? ct.npos : stop - v)));
      i = stop;
    }
    // The length test comes first so that the index into "charset" stays in range.
    bool is_charset = name.size() == 7;
    for (std::size_t k = 0; k < name.size() && is_charset; ++k) is_charset = ascii_lower(name[k]) == "charset"[k];
    if (is_charset) {
      // An empty charset ends the search; a later charset parameter is not considered.
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace orbitane::text
