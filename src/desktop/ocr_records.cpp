/*
 * Turns OCR results into JSON and parsed JSON back into OCR records. The readers go through
 * read_record, which settles whether a record is an object or an array and calls a lambda with
 * each field's index; the lambda checks the value's type and stores it. Nested lines and items get
 * a read_record call of their own, with the pointer to their place passed down, because repeated
 * keys are looked up by pointer in the StrictJson. The first error stops the reading and comes
 * back as text in place of the record.
 */
#include "desktop/ocr_records.hpp"

#include <array>
#include <cmath>
#include <functional>
#include <limits>

namespace orbitane::desktop {
namespace {

struct Field {
  std::string_view key;
  bool optional = false;
};

// A field's value (null when an optional one is absent) and its pointer.
using FieldFn = std::function<Status(std::size_t index, const Json* value, const std::string& pointer)>;

// Calls `field` with the indexes 0 to N-1 in the order of `fields`, whatever the order of the keys
// in an object, so with several faults the earliest field's error is the one reported. Only an
// absent optional key is passed as nullptr, so lambdas for required fields may dereference the
// value unchecked.
template <std::size_t N>
Status read_record(const StrictJson& j, const Json& v, const std::string& pointer, std::string_view what,
                   const std::array<Field, N>& fields, const FieldFn& field) {
  if (v.is_array()) {
    // The array form cannot leave out an optional field: for RapidOcrResponse [100, null] is
    // accepted and [100] is refused.
    if (v.size() != N) return fail("invalid length {}, expected {} with {} elements", v.size(), what, N);
    for (std::size_t i = 0; i < N; ++i) {
      if (auto st = field(i, &v[i], pointer_to(pointer, i)); !st) return st;
    }
    return {};
  }
  if (!v.is_object()) return fail("invalid type, expected {}", what);
  for (std::size_t i = 0; i < N; ++i) {
    const std::string p = pointer_to(pointer, fields[i].key);
    // Asked of the strict parse first, since the lookup below yields a single value and would not
    // show that the key came twice.
    if (j.is_repeated(p)) return fail("duplicate field `{}`", fields[i].key);
    auto it = v.find(fields[i].key);
    if (it == v.end()) {
      if (!fields[i].optional) return fail("missing field `{}`", fields[i].key);
      if (auto st = field(i, nullptr, p); !st) return st;
      continue;
    }
    if (auto st = field(i, &*it, p); !st) return st;
  }
  return {};
}

// Takes integers as well as floating-point numbers; null is an error here.
Result<double> number(const Json& v) {
  if (!v.is_number()) return fail_text("invalid type, expected a number");
  return v.get<double>();
}

Result<std::string> text(const Json& v) {
  if (!v.is_string()) return fail_text("invalid type, expected a string");
  return v.get<std::string>();
}

Result<OcrLine> read_line(const StrictJson& j, const Json& v, const std::string& pointer) {
  OcrLine l;
  // The lambda chooses its target by position in this list, so the two must change together. In
  // the array form, ["a", 1, 2, 3, 4] gives x 1, y 2, width 3 and height 4.
  static constexpr std::array<Field, 5> kFields{{{"text"}, {"x"}, {"y"}, {"width"}, {"height"}}};
  auto st = read_record(j, v, pointer, "struct OcrLine", kFields, [&](std::size_t i, const Json* f, const std::string&) -> Status {
    if (i == 0) {
      auto t = text(*f);
      if (!t) return fail_text(t.error());
      l.text = std::move(*t);
      return {};
    }
    auto n = number(*f);
    if (!n) return fail_text(n.error());
    (i == 1 ? l.x : i == 2 ? l.y : i == 3 ? l.width : l.height) = *n;
    return {};
  });
  if (!st) return fail_text(st.error());
  return l;
}

Result<RapidOcrItem> read_item(const StrictJson& j, const Json& v, const std::string& pointer) {
  RapidOcrItem item;
  static constexpr std::array<Field, 3> kFields{{{"box"}, {"text"}, {"score"}}};
  auto st = read_record(j, v, pointer, "struct RapidOcrItem", kFields,
                        [&](std::size_t i, const Json* f, const std::string&) -> Status {
                          if (i == 0) {
                            if (!f->is_array()) return fail_text("invalid type, expected a sequence of points");
                            // Points of any length pass, as does a box with no points; the minimum
                            // of two numbers per point is left to convert_helper_reply.
                            for (const Json& point : *f) {
                              if (!point.is_array()) return fail_text("invalid type, expected a point");
                              std::vector<double> numbers;
                              for (const Json& n : point) {
                                auto d = number(n);
                                if (!d) return fail_text(d.error());
                                numbers.push_back(*d);
                              }
                              item.box.push_back(std::move(numbers));
                            }
                            return {};
                          }
                          if (i == 1) {
                            auto t = text(*f);
                            if (!t) return fail_text(t.error());
                            item.text = std::move(*t);
                            return {};
                          }
                          auto n = number(*f);
                          if (!n) return fail_text(n.error());
                          item.score = *n;
                          return {};
                        });
  if (!st) return fail_text(st.error());
  return item;
}

// JSON has no NaN or infinity, hence the null. number() refuses null, so a line written with such
// a value is not accepted by read_line.
Json number_json(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

}  // namespace

OrderedJson to_json(const OcrLine& l) {
  OrderedJson o = OrderedJson::object();
  o["text"] = l.text;
  o["x"] = number_json(l.x);
  o["y"] = number_json(l.y);
  o["width"] = number_json(l.width);
  o["height"] = number_json(l.height);
  return o;
}

OrderedJson to_json(const OcrResult& r) {
  OrderedJson o = OrderedJson::object();
  o["full_text"] = r.full_text;
  OrderedJson lines = OrderedJson::array();
  for (const auto& l : r.lines) lines.push_back(to_json(l));
  o["lines"] = std::move(lines);
  return o;
}

Result<OcrResult> read_ocr_result(const StrictJson& j) {
  const std::string pointer;
  const Json* v = &j.value;
  OcrResult r;
  static constexpr std::array<Field, 2> kFields{{{"full_text"}, {"lines"}}};
  auto st = read_record(j, *v, pointer, "struct OcrResult", kFields,
                        [&](std::size_t i, const Json* f, const std::string& p) -> Status {
                          if (i == 0) {
                            auto t = text(*f);
                            if (!t) return fail_text(t.error());
                            r.full_text = std::move(*t);
                            return {};
                          }
                          if (!f->is_array()) return fail_text("invalid type, expected a sequence of lines");
                          for (std::size_t k = 0; k < f->size(); ++k) {
                            // The pointer combines the list's place with the entry's index, so a
                            // key repeated inside one line is caught while the same key in two
                            // different lines is not taken for a repeat.
                            auto line = read_line(j, (*f)[k], pointer_to(p, k));
                            if (!line) return fail_text(line.error());
                            r.lines.push_back(std::move(*line));
                          }
                          return {};
                        });
  if (!st) return fail_text(st.error());
  return r;
}

Result<RapidOcrResponse> read_rapid_ocr_response(const StrictJson& j) {
  const std::string pointer;
  const Json* v = &j.value;
  RapidOcrResponse r;
  static constexpr std::array<Field, 2> kFields{{{"code"}, {"data", true}}};
  auto st = read_record(
      j, *v, pointer, "struct RapidOcrResponse", kFields,
      [&](std::size_t i, const Json* f, const std::string& p) -> Status {
        if (i == 0) {
          // Only an integer literal: 100.0 and 1e2 arrive as floating-point numbers.
          if (!f->is_number_integer()) return fail_text("invalid type, expected i32");
          // Unsigned values are tested in their own type, because reading them as signed first
          // could wrap: 18446744073709551615 would become -1 and pass as a valid code. Here it is
          // refused, as is 2147483648, one above the limit. Negative numbers take the signed
          // branch below.
          if (f->is_number_unsigned()) {
            auto u = f->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
              return fail_text("invalid value, expected i32");
            }
            r.code = static_cast<std::int32_t>(u);
            return {};
          }
          auto s = f->get<std::int64_t>();
          if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max()) {
            return fail_text("invalid value, expected i32");
          }
          r.code = static_cast<std::int32_t>(s);
          return {};
        }
        // nullptr is an absent key and a JSON null a present one; both leave `data` without a
        // value, whereas an empty array sets it to an empty list.
        if (!f || f->is_null()) return {};
        if (!f->is_array()) return fail_text("invalid type, expected a sequence of items");
        std::vector<RapidOcrItem> items;
        for (std::size_t k = 0; k < f->size(); ++k) {
          auto item = read_item(j, (*f)[k], pointer_to(p, k));
          if (!item) return fail_text(item.error());
          items.push_back(std::move(*item));
        }
        r.data = std::move(items);
        return {};
      });
  if (!st) return fail_text(st.error());
  return r;
}

}  // namespace orbitane::desktop
