#pragma once
// Argument decoding of the catalogue's commands: the refusal texts, the lookup of a key in the
// payload, the conversion of one JSON value per argument kind, and the argument descriptors the
// catalogue's rows are written with (each knows its kind, its decoded type and how to decode it).
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.hpp"
#include "core/progress.hpp"

namespace orbitane::app {

// "command <name> missing required key <key>"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command <name> expected a value for key <key> but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view command, std::string_view key);
// "invalid args `<key>` for command `<name>`: <reason>"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
// The answer to a command whose body is not built yet: "Command <name> is not implemented yet".
std::string not_implemented_text(std::string_view command);
// The reason for a shared state that was never registered.
std::string missing_state_reason(std::string_view type);

// The payload's value under `arg.key`: the value (a required key that holds null gives the null,
// which every kind but `any` then refuses); nullptr when an optional key is missing or null; or
// the refusal text. A JSON payload that is not an object has no keys.
Result<Json*> payload_value(CommandContext& ctx, const ArgSpec& arg);

// Conversions of one JSON value. The error is the decoder's reason, e.g.
// "invalid type: integer `5`, expected a string". Strings and lists are moved out of `v`. A text
// (alone, in a list or in a map, keys too) that holds a NUL is refused: no command needs one, and
// in a path it would cut the path short.
namespace convert {
Result<std::string> text(Json& v);
Result<bool> boolean(Json& v);
Result<std::int32_t> int32(Json& v);
Result<std::uint16_t> uint16(Json& v);
Result<std::uint32_t> uint32(Json& v);
Result<std::uint64_t> uint64(Json& v);
Result<std::vector<std::string>> texts(Json& v);
// A list of JSON objects, each left for the record's owner to read.
Result<std::vector<Json>> records(Json& v, std::string_view type);
Result<std::map<std::string, std::string>> text_map(Json& v);
// An array of two-text arrays, in order.
Result<std::vector<std::pair<std::string, std::string>>> text_pairs(Json& v);
// Any JSON value, null included, taken unchanged.
Result<Json> any(Json& v);
}  // namespace convert

// The kind, value and expectation of a mismatch: "invalid type: <what v is>, expected <expected>".
std::string type_mismatch(const Json& v, std::string_view expected);

// The short name of a type ("ManagedEngineState" for orbitane::engines::ManagedEngineState).
template <class T>
constexpr std::string_view short_type_name() {
  std::string_view f = __PRETTY_FUNCTION__;
  auto start = f.find("T = ") + 4;
  auto end = f.find_first_of(";]", start);
  std::string_view full = f.substr(start, end - start);
  auto colon = full.rfind("::");
  return colon == std::string_view::npos ? full : full.substr(colon + 2);
}

// ---------------------------------------------------------------- argument descriptors
// Each descriptor has spec() (its row entry) and value_type (what decoding yields). A keyed one
// has convert(json) for the value under its key; the others have decode(spec, ctx). pass(value),
// where present, turns the decoded value into what the body receives (else it is moved).
namespace rows {

// A state whose type is not built yet; a row with a body never takes one.
struct PendingState {};

template <class D>
concept KeyedArg = requires(Json& v) {
  D::convert(v);
};

struct AppArg {
  using value_type = std::reference_wrapper<shell::App>;
  constexpr ArgSpec spec() const { return {.key = "app", .kind = ArgKind::app}; }
  static Result<value_type> decode(const ArgSpec&, CommandContext& ctx) { return std::ref(ctx.app); }
  static shell::App& pass(value_type& v) { return v.get(); }
};

template <class T>
struct StateArg {
  using value_type = std::shared_ptr<T>;
  constexpr ArgSpec spec() const { return {.key = "state", .kind = ArgKind::state, .type = short_type_name<T>()}; }
  static Result<value_type> decode(const ArgSpec& a, CommandContext& ctx) {
    auto s = ctx.app.state<T>();
    if (!s) return std::unexpected(invalid_args_text(ctx.command, a.key, missing_state_reason(a.type)));
    return s;
  }
  static T& pass(value_type& v) { return *v; }
};

struct PendingStateArg {
  std::string_view type;
  using value_type = PendingState;
  constexpr ArgSpec spec() const { return {.key = "state", .kind = ArgKind::state, .type = type, .pending = true}; }
  static Result<value_type> decode(const ArgSpec&, CommandContext&) { return PendingState{}; }
};

struct ChannelArg {
  using value_type = ProgressChannelPtr;
  constexpr ArgSpec spec() const { return {.key = "onProgress", .kind = ArgKind::channel}; }
  static Result<value_type> decode(const ArgSpec& a, CommandContext& ctx);
};

// An argument read from the value under its key with one conversion.
template <ArgKind K, class V, Result<V> (*Convert)(Json&)>
struct KeyedValue {
  std::string_view key;
  using value_type = V;
  constexpr ArgSpec spec() const { return {.key = key, .kind = K}; }
  static Result<value_type> convert(Json& v) { return Convert(v); }
};

using TextArg = KeyedValue<ArgKind::text, std::string, &convert::text>;
using BoolArg = KeyedValue<ArgKind::boolean, bool, &convert::boolean>;
using Int32Arg = KeyedValue<ArgKind::int32, std::int32_t, &convert::int32>;
using Uint16Arg = KeyedValue<ArgKind::uint16, std::uint16_t, &convert::uint16>;
using Uint32Arg = KeyedValue<ArgKind::uint32, std::uint32_t, &convert::uint32>;
using Uint64Arg = KeyedValue<ArgKind::uint64, std::uint64_t, &convert::uint64>;
using TextsArg = KeyedValue<ArgKind::texts, std::vector<std::string>, &convert::texts>;
using TextMapArg = KeyedValue<ArgKind::text_map, std::map<std::string, std::string>, &convert::text_map>;
using AnyArg = KeyedValue<ArgKind::any, Json, &convert::any>;
using TextPairsArg =
    KeyedValue<ArgKind::text_pairs, std::vector<std::pair<std::string, std::string>>, &convert::text_pairs>;

// Bytes: the raw body of a call made with bytes, or a list of numbers 0 to 255 under the key.
struct BytesArg {
  std::string_view key;
  using value_type = std::string;
  constexpr ArgSpec spec() const { return {.key = key, .kind = ArgKind::bytes}; }
  static Result<value_type> decode(const ArgSpec& a, CommandContext& ctx);
};

// Records whose type is not built yet (or that the body reads itself): JSON objects.
struct RecordsArg {
  std::string_view key;
  std::string_view type;
  using value_type = std::vector<Json>;
  constexpr ArgSpec spec() const { return {.key = key, .kind = ArgKind::records, .type = type}; }
  static Result<value_type> decode(const ArgSpec& a, CommandContext& ctx) {
    auto v = payload_value(ctx, a);
    if (!v) return std::unexpected(std::move(v.error()));
    auto r = convert::records(**v, a.type);
    if (!r) return std::unexpected(invalid_args_text(ctx.command, a.key, r.error()));
    return std::move(*r);
  }
};

// Records of a built type: T::from_json(Json&) -> Result<T> reads one element of the list, of any
// JSON type; its error is the reason.
template <class T>
struct RecordsOfArg {
  std::string_view key;
  using value_type = std::vector<T>;
  constexpr ArgSpec spec() const { return {.key = key, .kind = ArgKind::records, .type = short_type_name<T>()}; }
  static Result<value_type> decode(const ArgSpec& a, CommandContext& ctx) {
    auto v = payload_value(ctx, a);
    if (!v) return std::unexpected(std::move(v.error()));
    // Each element goes to T itself, which knows the forms it is written in (an object, or an
    // array of its fields).
    Json& list = **v;
    if (!list.is_array())
      return std::unexpected(
          invalid_args_text(ctx.command, a.key, type_mismatch(list, fmt::format("a sequence of {} records", a.type))));
    value_type out;
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto r = T::from_json(list[i]);
      if (!r)
        return std::unexpected(invalid_args_text(ctx.command, a.key, fmt::format("{} at index {}", r.error(), i)));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// Decodes one argument of the row.
template <class D>
Result<typename D::value_type> decode_arg(const ArgSpec& a, CommandContext& ctx) {
  if constexpr (requires { D::decode(a, ctx); }) {
    return D::decode(a, ctx);
  } else {
    auto v = payload_value(ctx, a);
    if (!v) return std::unexpected(std::move(v.error()));
    auto r = D::convert(**v);
    if (!r) return std::unexpected(invalid_args_text(ctx.command, a.key, r.error()));
    return std::move(*r);
  }
}

// What the body receives for a decoded argument.
template <class D>
decltype(auto) pass_arg(typename D::value_type& v) {
  if constexpr (requires { D::pass(v); }) {
    return D::pass(v);
  } else {
    return std::move(v);
  }
}

template <KeyedArg D>
struct OptionalArg {
  D inner;
  using value_type = std::optional<typename D::value_type>;
  constexpr ArgSpec spec() const {
    ArgSpec s = inner.spec();
    s.optional = true;
    return s;
  }
  static Result<value_type> decode(const ArgSpec& a, CommandContext& ctx) {
    auto v = payload_value(ctx, a);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return value_type{};
    auto r = D::convert(**v);
    if (!r) return std::unexpected(invalid_args_text(ctx.command, a.key, r.error()));
    return value_type(std::move(*r));
  }
};

// The words the catalogue's rows are written in.
inline constexpr AppArg app{};
template <class T>
inline constexpr StateArg<T> state{};
constexpr PendingStateArg pending_state(std::string_view type) { return {type}; }
inline constexpr ChannelArg on_progress{};
constexpr TextArg text(std::string_view key) { return {.key = key}; }
constexpr BoolArg boolean(std::string_view key) { return {.key = key}; }
constexpr Int32Arg int32(std::string_view key) { return {.key = key}; }
constexpr Uint16Arg uint16(std::string_view key) { return {.key = key}; }
constexpr Uint32Arg uint32(std::string_view key) { return {.key = key}; }
constexpr Uint64Arg uint64(std::string_view key) { return {.key = key}; }
constexpr TextsArg texts(std::string_view key) { return {.key = key}; }
constexpr TextMapArg text_map(std::string_view key) { return {.key = key}; }
constexpr AnyArg any_json(std::string_view key) { return {.key = key}; }
constexpr BytesArg bytes(std::string_view key) { return {.key = key}; }
constexpr TextPairsArg text_pairs(std::string_view key) { return {.key = key}; }
constexpr RecordsArg records(std::string_view key, std::string_view type) { return {key, type}; }
template <class T>
constexpr RecordsOfArg<T> records_of(std::string_view key) {
  return {key};
}
template <KeyedArg D>
constexpr OptionalArg<D> optional(D d) {
  return {d};
}

}  // namespace rows
}  // namespace orbitane::app
