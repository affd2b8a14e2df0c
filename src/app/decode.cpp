/*
 * Turns the JSON or raw bytes of a call into typed C++ values, or into an error text that says
 * what was expected. A key is first looked up in the payload, then its value is checked for kind
 * and range and moved out rather than copied. The converters work on one value and report only a
 * reason, without knowing the command or key; the channel and bytes decoders add both to their
 * reasons. Because values are moved, a payload can be decoded only once, even when decoding fails
 * halfway.
 */
#include "app/decode.hpp"

#include <limits>

#include "core/utf8.hpp"

namespace orbitane::app {
namespace {

std::string describe(const Json& v) { return describe_json(v); }

// No command takes a NUL in a text: in a path the system would end the text there.
constexpr std::string_view kNulReason = "invalid value: a string holding a NUL character, expected a string without NUL";

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::string out_of_range(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

// Integers of any kind within [lo, hi]; fractions, other kinds and values outside are refused.
template <class T>
Result<T> integer(const Json& v, std::string_view expected) {
  // The bounds come from T, so one body serves signed and unsigned targets. For uint16, 65535
  // passes and 65536 is refused. A number stored as floating point, even 1.0, matches neither
  // branch below and ends as a type mismatch.
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  // Must come before the is_number_integer test, which is also true for unsigned values: reading
  // one above the int64 maximum as int64 would turn it negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return fail_text(out_of_range(v, expected));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast: -1 cast to uint64 becomes 18446744073709551615, which
      // would pass as a valid uint64.
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(hi)) {
        return fail_text(out_of_range(v, expected));
      }
    } else {
      if (i < static_cast<std::int64_t>(lo) || i > static_cast<std::int64_t>(hi)) {
        return fail_text(out_of_range(v, expected));
      }
    }
    return static_cast<T>(i);
  }
  return fail_text(type_mismatch(v, expected));
}

}  // namespace

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string not_implemented_text(std::string_view command) {
  return fmt::format("Command {} is not implemented yet", command);
}

std::string missing_state_reason(std::string_view type) {
  return fmt::format("the shared state {} is not registered", type);
}

std::string type_mismatch(const Json& v, std::string_view expected) { return json_type_mismatch(v, expected); }

// Finds the argument's value inside the payload and returns a pointer into it, so converters can
// move from it. Success with a null pointer means an optional argument is absent; a caller must
// test for that before dereferencing unless its argument is required. A payload that is not an
// object counts as lacking the key.
Result<Json*> payload_value(CommandContext& ctx, const ArgSpec& arg) {
  auto* bytes = std::get_if<shell::BytesPayload>(&ctx.payload);
  Json* json = bytes ? &bytes->args : std::get_if<Json>(&ctx.payload);
  Json* value = nullptr;
  if (json->is_object()) {
    if (auto it = json->find(arg.key); it != json->end()) value = &*it;
  }
  if (!value) {
    if (arg.optional) return nullptr;
    if (bytes) return fail_text(bytes_payload_text(ctx.command, arg.key));
    return fail_text(missing_key_text(ctx.command, arg.key));
  }
  // A null for a required argument is handed on as a value, so its converter decides: text refuses
  // it, any accepts it.
  if (value->is_null() && arg.optional) return nullptr;
  return value;
}

namespace rows {

Result<ProgressChannelPtr> ChannelArg::decode(const ArgSpec& a, CommandContext& ctx) {
  auto v = payload_value(ctx, a);
  // This error already names the command and key, so it is passed on unwrapped, unlike the
  // channel's own error below.
  if (!v) return std::unexpected(std::move(v.error()));
  auto ch = ctx.app.channel(**v, ctx.window_label);
  if (!ch) return std::unexpected(invalid_args_text(ctx.command, a.key, ch.error()));
  return std::move(*ch);
}

Result<std::string> BytesArg::decode(const ArgSpec& a, CommandContext& ctx) {
  // A bytes call gives its whole body to this argument without looking at the key. The body is
  // moved out, so a row can usefully have just one such argument.
  if (auto* raw = std::get_if<shell::BytesPayload>(&ctx.payload)) return std::move(raw->bytes);
  auto v = payload_value(ctx, a);
  if (!v) return std::unexpected(std::move(v.error()));
  Json& list = **v;
  if (!list.is_array()) return std::unexpected(invalid_args_text(ctx.command, a.key, type_mismatch(list, "a sequence of bytes")));
  std::string out;
  out.reserve(list.size());
  for (const Json& e : list) {
    // The kind is tested before the value is read, so -1 and 1.5 are refused as well as 256, and
    // the cast below never loses bits.
    if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255)
      return std::unexpected(invalid_args_text(ctx.command, a.key, type_mismatch(e, "a byte")));
    out += static_cast<char>(e.get<std::uint64_t>());
  }
  return out;
}

}  // namespace rows

namespace convert {

Result<std::string> text(Json& v) {
  if (!v.is_string()) return fail_text(type_mismatch(v, "a string"));
  // Checked by const reference before the move, so a refused text stays intact in the payload.
  if (holds_nul(v.get_ref<const std::string&>())) return fail_text(std::string(kNulReason));
  return std::move(v.get_ref<std::string&>());
}

Result<bool> boolean(Json& v) {
  if (!v.is_boolean()) return fail_text(type_mismatch(v, "a boolean"));
  return v.get<bool>();
}

Result<std::int32_t> int32(Json& v) { return integer<std::int32_t>(v, "a 32-bit integer"); }
Result<std::uint16_t> uint16(Json& v) { return integer<std::uint16_t>(v, "an unsigned 16-bit integer"); }
Result<std::uint32_t> uint32(Json& v) { return integer<std::uint32_t>(v, "an unsigned 32-bit integer"); }
Result<std::uint64_t> uint64(Json& v) { return integer<std::uint64_t>(v, "an unsigned 64-bit integer"); }

Result<std::vector<std::string>> texts(Json& v) {
  if (!v.is_array()) return fail_text(type_mismatch(v, "a sequence of strings"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    Json& item = v[i];
    if (!item.is_string()) return fail("{} at index {}", type_mismatch(item, "a string"), i);
    if (holds_nul(item.get_ref<const std::string&>())) return fail("{} at index {}", kNulReason, i);
    // Items are moved one by one, so if item 2 is refused, items 0 and 1 have already left the
    // payload.
    out.push_back(std::move(item.get_ref<std::string&>()));
  }
  return out;
}

Result<std::vector<Json>> records(Json& v, std::string_view type) {
  if (!v.is_array()) return fail_text(type_mismatch(v, fmt::format("a sequence of {} records", type)));
  std::vector<Json> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    Json& item = v[i];
    // Only the outer shape is checked here; the fields of each record are left to whoever reads
    // it, and the type name serves the error text alone.
    if (!item.is_object()) return fail("{} at index {}", type_mismatch(item, fmt::format("a {} record", type)), i);
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::map<std::string, std::string>> text_map(Json& v) {
  if (!v.is_object()) return fail_text(type_mismatch(v, "a map of strings"));
  std::map<std::string, std::string> out;
  for (auto& [k, item] : v.items()) {
    if (!item.is_string()) return fail("{} for key \"{}\"", type_mismatch(item, "a string"), k);
    // Keys are checked as well as values, since both reach the body as texts. Object keys are
    // unique, so emplace below never drops an entry.
    if (holds_nul(k) || holds_nul(item.get_ref<const std::string&>())) return fail_text(std::string(kNulReason));
    out.emplace(k, std::move(item.get_ref<std::string&>()));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> text_pairs(Json& v) {
  if (!v.is_array()) return fail_text(type_mismatch(v, "a sequence of string pairs"));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    Json& item = v[i];
    if (!item.is_array() || item.size() != 2) {
      return fail("{} at index {}", type_mismatch(item, "a pair of strings"), i);
    }
    // Both halves are checked before either is moved. ["a", "b"] passes, ["a", 1] fails here, and
    // ["a"] has already failed the size test above.
    for (Json& part : item) {
      if (!part.is_string()) return fail("{} at index {}", type_mismatch(part, "a string"), i);
      if (holds_nul(part.get_ref<const std::string&>())) return fail("{} at index {}", kNulReason, i);
    }
    out.emplace_back(std::move(item[0].get_ref<std::string&>()), std::move(item[1].get_ref<std::string&>()));
  }
  return out;
}

// Accepts every kind, null included, and leaves null behind in the payload.
Result<Json> any(Json& v) { return std::move(v); }

}  // namespace convert
}  // namespace orbitane::app
