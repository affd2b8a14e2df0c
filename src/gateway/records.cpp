/*
 * Turns a parsed JSON body into a typed request record, or into one line of text that says what is
 * wrong and where. Each record has a table of fields; decode_struct walks the body against it and
 * calls a decoder for each value found. Value decoders return a message only, store adds the path,
 * and decode_body joins the two. A bad role in the first history entry is thus reported under
 * "history[0].role".
 */
#include "gateway/records.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "gateway/body_json.hpp"

namespace orbitane::gateway {
namespace {

using V = OrderedJson;
using Kind = V::value_t;

// An empty path means the body itself is at fault; decode_body then sends the message alone.
struct DecodeError {
  std::string path;
  std::string message;
};
template <class T>
using Decoded = std::expected<T, std::string>;  // a value decoder's result: the message only

// At the top level the key stands alone, "history"; below it a dot joins, as in "history[0].role".
std::string member_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}
std::string index_path(const std::string& path, std::size_t i) { return fmt::format("{}[{}]", path, i); }

std::string float_text(double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // 1.0 prints as "1" and gets ".0" so that it does not read as an integer. 1e30 prints as "1e+30"
  // and is left alone, as are "inf" and "nan", which the n in the set catches.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// What a value is, in the words of a decoding message.
std::string unexpected(const V& v) {
  switch (v.type()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Kind::number_integer:
    case Kind::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Kind::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Kind::string: return "string " + log::quoted(v.get_ref<const std::string&>());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
    default: return "bytes";
  }
}

// Returns the bare unexpected, which converts to a Decoded of any type, so each decoder can return
// it directly.
std::unexpected<std::string> invalid_type(const V& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

// ---------------------------------------------------------------- kinds

Decoded<std::string> text(const V& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

// Null gives the same empty value as a key that was left out.
Decoded<std::optional<std::string>> optional_text(const V& v) {
  if (v.is_null()) return std::nullopt;
  return text(v);
}

Decoded<bool> boolean(const V& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Decoded<std::uint64_t> unsigned_int(const V& v, std::uint64_t max, std::string_view name) {
  // Comes before the next test because is_number_integer is true for unsigned values as well. What
  // reaches that test is therefore stored as signed, such as -1, and is refused as a bad value.
  // 4294967296 for a u32 is a bad value too, while 1.0 is a bad type.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return n;
  }
  if (v.is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name));
  }
  return invalid_type(v, name);
}

Decoded<std::uint64_t> count(const V& v) { return unsigned_int(v, std::numeric_limits<std::uint64_t>::max(), "u64"); }

Decoded<std::optional<std::uint32_t>> optional_u32(const V& v) {
  if (v.is_null()) return std::nullopt;
  auto n = unsigned_int(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(n.error());
  // The range was checked above, so the cast loses nothing.
  return static_cast<std::uint32_t>(*n);
}

// Any JSON number, held as parsed: narrowing it to a float would send 0.7 on as 0.699999988079071.
Decoded<std::optional<Json>> optional_number(const V& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) return invalid_type(v, "f32");
  return to_plain_json(v);
}

// ---------------------------------------------------------------- records

enum class Presence { required, optional, defaulted };

// One row of a record's table. Its place in the table is also its place when the record is sent as
// an array.
template <class R>
struct Field {
  std::string_view name;
  // In an object only `required` matters: the other two leave the member at its initial value. In
  // an array only `defaulted` may be missing from the end; an `optional` one has to be there, as
  // null if need be.
  Presence presence;
  // Decodes the field's value into the record; `path` is the field's own path.
  std::optional<DecodeError> (*decode)(const V& v, R& r, const std::string& path);
};

// Stores a value decoder's result in a member, or answers its message at the field's path.
template <class T, class U>
std::optional<DecodeError> store(Decoded<T> d, U& member, const std::string& path) {
  // On failure the member keeps its old value.
  if (!d) return DecodeError{path, std::move(d.error())};
  member = std::move(*d);
  return std::nullopt;
}

// Accepts a record in two forms: an object matched by key, or an array matched by table order. The
// first error ends the decoding and the half-filled record is dropped.
template <class R, std::size_t N>
std::expected<R, DecodeError> decode_struct(const V& v, const std::string& path, std::string_view name,
                                            const std::array<Field<R>, N>& fields) {
  // The record's own member initialisers supply the values of fields that do not arrive.
  R r{};
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (auto& [key, member] : v.items()) {
      std::size_t i = 0;
      while (i < N && fields[i].name != key) ++i;
      if (i == N) continue;  // not a field of the record: ignored, whatever it holds
      // Reported at the record's path, not the field's. Repeated unknown keys have already been
      // skipped and cause no error.
      if (seen[i]) return std::unexpected(DecodeError{path, fmt::format("duplicate field `{}`", key)});
      seen[i] = true;
      if (auto e = fields[i].decode(member, r, member_path(path, key))) return std::unexpected(std::move(*e));
    }
    // Runs after the members are decoded, so a wrong value is reported before a missing one:
    // {"top_k":"x"} sent as a RagQueryRequest complains of top_k, not of the missing query.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && fields[i].presence == Presence::required) {
        return std::unexpected(DecodeError{path, fmt::format("missing field `{}`", fields[i].name)});
      }
    }
    return r;
  }
  if (v.is_array()) {
    auto length_error = [&] {
      return std::unexpected(DecodeError{
          path, fmt::format("invalid length {}, expected struct {} with {} element{}", v.size(), name, N, N == 1 ? "" : "s")});
    };
    // Surplus elements are refused, unlike unknown keys in an object, which are skipped.
    if (v.size() > N) return length_error();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= v.size()) {
        // ["q","p"] is a full RagQueryRequest, since top_k is defaulted. As a
        // DocumentSequentialRequest it also gets past top_k, but then fails on chapter_id with
        // "invalid length 2".
        if (fields[i].presence == Presence::defaulted) continue;
        return length_error();
      }
      if (auto e = fields[i].decode(v[i], r, index_path(path, i))) return std::unexpected(std::move(*e));
    }
    return r;
  }
  return std::unexpected(DecodeError{path, fmt::format("invalid type: {}, expected struct {}", unexpected(v), name)});
}

// One name serves as JSON key and as member, so the two cannot drift apart. The lambda captures
// nothing, which is what lets it convert to the plain function pointer in Field.
#define FIELD(R, name, presence, kind) \
  Field<R> { #name, Presence::presence, [](const V& v, R& r, const std::string& p) { return store(kind(v), r.name, p); } }

const std::array<Field<ChatMessage>, 2> kChatMessage = {
    FIELD(ChatMessage, role, required, text),
    FIELD(ChatMessage, content, required, text),
};

// Written by hand because a list needs a path for each element. An absent history keeps its
// default, but null is refused as not being a sequence.
std::optional<DecodeError> decode_history(const V& v, ChatStreamRequest& r, const std::string& path) {
  if (!v.is_array()) return DecodeError{path, invalid_type(v, "a sequence").error()};
  r.history.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto m = decode_struct(v[i], index_path(path, i), "ChatMessage", kChatMessage);
    // One bad message refuses the whole request; the entries already added go with the dropped
    // record.
    if (!m) return std::move(m.error());
    r.history.push_back(std::move(*m));
  }
  return std::nullopt;
}

// Keep the array size equal to the number of rows: a larger one would leave an empty row with a
// null decoder. Moving rows changes what the array form means.
const std::array<Field<ChatStreamRequest>, 9> kChatStream = {
    FIELD(ChatStreamRequest, question, required, text),
    FIELD(ChatStreamRequest, system_prompt, optional, optional_text),
    FIELD(ChatStreamRequest, kb_project_id, optional, optional_text),
    FIELD(ChatStreamRequest, rag_enabled, defaulted, boolean),
    FIELD(ChatStreamRequest, rag_top_k, defaulted, count),
    Field<ChatStreamRequest>{"history", Presence::defaulted, decode_history},
    FIELD(ChatStreamRequest, api_endpoint, optional, optional_text),
    FIELD(ChatStreamRequest, api_key, optional, optional_text),
    FIELD(ChatStreamRequest, model, optional, optional_text),
};

const std::array<Field<RagQueryRequest>, 3> kRagQuery = {
    FIELD(RagQueryRequest, query, required, text),
    FIELD(RagQueryRequest, project_id, required, text),
    FIELD(RagQueryRequest, top_k, defaulted, count),
};

// With chapter_id last and optional, the array form must have all four elements.
const std::array<Field<DocumentSequentialRequest>, 4> kDocumentSequential = {
    FIELD(DocumentSequentialRequest, query, required, text),
    FIELD(DocumentSequentialRequest, project_id, required, text),
    FIELD(DocumentSequentialRequest, top_k, defaulted, count),
    FIELD(DocumentSequentialRequest, chapter_id, optional, optional_text),
};

const std::array<Field<BookTocRequest>, 1> kBookToc = {
    FIELD(BookTocRequest, project_id, required, text),
};

// {} and {"custom_root":null} both leave the root unset, but [] is refused with "invalid length
// 0".
const std::array<Field<SetRootRequest>, 1> kSetRoot = {
    FIELD(SetRootRequest, custom_root, optional, optional_text),
};

// The keys must be present and hold strings; an empty string passes.
const std::array<Field<SetAiConfigRequest>, 3> kSetAiConfig = {
    FIELD(SetAiConfigRequest, api_endpoint, required, text),
    FIELD(SetAiConfigRequest, api_key, required, text),
    FIELD(SetAiConfigRequest, model, required, text),
};

const std::array<Field<SetProxyConfigRequest>, 2> kSetProxyConfig = {
    FIELD(SetProxyConfigRequest, enabled, required, boolean),
    FIELD(SetProxyConfigRequest, api_key, required, text),
};

// Accepts every kind of JSON value, null included, so the shape of `messages` is not checked here.
Decoded<Json> any_value(const V& v) { return to_plain_json(v); }

// A null is accepted for temperature and max_tokens, but for stream it is a type error: stream may
// only be left out.
const std::array<Field<OpenAiChatRequest>, 5> kOpenAiChat = {
    FIELD(OpenAiChatRequest, model, required, text),
    FIELD(OpenAiChatRequest, messages, required, any_value),
    FIELD(OpenAiChatRequest, stream, defaulted, boolean),
    FIELD(OpenAiChatRequest, temperature, optional, optional_number),
    FIELD(OpenAiChatRequest, max_tokens, optional, optional_u32),
};

#undef FIELD

template <class R, std::size_t N>
Result<R> decode_body(const OrderedJson& body, std::string_view name, const std::array<Field<R>, N>& fields) {
  // The empty path marks the top level, so paths in messages start at the body's own keys.
  auto r = decode_struct(body, std::string(), name, fields);
  if (!r) {
    if (r.error().path.empty()) return fail_text(std::move(r.error().message));
    return fail("{}: {}", r.error().path, r.error().message);
  }
  return std::move(*r);
}

}  // namespace

// The type's name, turned to text, becomes the struct name in type and length messages.
#define RECORD(R, table)                                     \
  template <>                                                \
  Result<R> decode_record<R>(const OrderedJson& body) {      \
    return decode_body(body, #R, table);                     \
  }

// ChatMessage can be a body of its own as well as a history element; both uses share one table.
RECORD(ChatMessage, kChatMessage)
RECORD(ChatStreamRequest, kChatStream)
RECORD(RagQueryRequest, kRagQuery)
RECORD(DocumentSequentialRequest, kDocumentSequential)
RECORD(BookTocRequest, kBookToc)
RECORD(SetRootRequest, kSetRoot)
RECORD(SetAiConfigRequest, kSetAiConfig)
RECORD(SetProxyConfigRequest, kSetProxyConfig)
RECORD(OpenAiChatRequest, kOpenAiChat)

#undef RECORD

}  // namespace orbitane::gateway
