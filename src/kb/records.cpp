/*
 * Turns JSON into knowledge records through one generic reader driven by small tables. Each
 * from_json holds a table of rules tying a key to a member of its record, and read_record applies
 * it to either an object or an array. Strings are moved out of the JSON value, so callers must
 * treat it as used up afterwards, even when reading fails partway.
 */
#include "kb/records.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace orbitane::kb {
namespace {

// One field of a record: its JSON key(s), whether it is required, and where it goes.
template <class R>
struct FieldRule {
  std::string_view key;
  std::string_view alias;  // another key for the same field in the object form, or empty
  bool required;
  // Exactly one of the two member pointers is set in a rule: text when required is true, optional
  // otherwise. The reader picks by required alone and does not test for null, so a mismatched rule
  // would dereference a null member pointer.
  std::string R::*text = nullptr;
  std::optional<std::string> R::*optional = nullptr;
};

template <class R, std::size_t N>
Result<R> read_record(Json& j, std::string_view name, const std::array<FieldRule<R>, N>& fields) {
  R r{};
  std::array<bool, N> set{};
  auto take = [&](std::size_t i, Json& v) -> Status {
    const auto& f = fields[i];
    if (v.is_string()) {
      std::string s = std::move(v.get_ref<std::string&>());
      if (f.required) r.*f.text = std::move(s);
      else r.*f.optional = std::move(s);
    } else if (!f.required && v.is_null()) {
      // An explicit null counts as the field being given, so it also marks the field as set below.
      r.*f.optional = std::nullopt;
    } else {
      return fail_text(json_type_mismatch(v, "a string"));
    }
    set[i] = true;
    return {};
  };

  if (j.is_object()) {
    // The object's members in ascending key order, as the JSON reader keeps them.
    for (auto& [key, value] : j.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (key != fields[i].key && (fields[i].alias.empty() || key != fields[i].alias)) continue;
        // Two keys can reach the same rule only through an alias: an edge with both "relation" and
        // "relation_type" fails here on the second, and the message names the main key.
        if (set[i]) return fail("duplicate field `{}`", fields[i].key);
        if (auto t = take(i, value); !t) return std::unexpected(t.error());
      }
    }
    // Only the first missing required field is reported, in table order; absent optional fields
    // keep their empty default.
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !set[i]) return fail("missing field `{}`", fields[i].key);
    return r;
  }
  if (j.is_array()) {
    // Element by element, as a sequence reader meets them: a bad element before the end is
    // reported before a missing one.
    for (std::size_t i = 0; i < N; ++i) {
      // The array form has no optional positions: a chunk given as ["a","b"] fails at i = 2 with
      // length 2, while ["a","b",null] is accepted.
      if (i >= j.size()) return fail("invalid length {}, expected struct {} with {} elements", j.size(), name, N);
      if (auto t = take(i, j[i]); !t) return std::unexpected(t.error());
    }
    if (j.size() > N) return fail("invalid length {}, expected fewer elements in array", j.size());
    return r;
  }
  return fail_text(json_type_mismatch(j, fmt::format("struct {}", name)));
}

}  // namespace

Result<DocumentChunk> DocumentChunk::from_json(Json& j) {
  using C = DocumentChunk;
  // The order of the rules is the element order of the array form, so reordering them changes
  // which inputs are accepted.
  static const std::array<FieldRule<C>, 3> fields = {{
      {"id", {}, true, &C::id},
      {"content", {}, true, &C::content},
      {"metadata", {}, false, nullptr, &C::metadata},
  }};
  return read_record(j, "DocumentChunk", fields);
}

OrderedJson DocumentChunk::to_json() const {
  // Both branches are spelled as OrderedJson so that absent metadata is written as null rather
  // than left out.
  return OrderedJson{{"id", id}, {"content", content}, {"metadata", metadata ? OrderedJson(*metadata) : OrderedJson(nullptr)}};
}

Result<GraphNode> GraphNode::from_json(Json& j) {
  using N = GraphNode;
  static const std::array<FieldRule<N>, 6> fields = {{
      {"id", {}, true, &N::id},
      {"name", {}, true, &N::name},
      {"type_", {}, true, &N::type_},
      {"description", {}, true, &N::description},
      {"file_path", {}, false, nullptr, &N::file_path},
      {"metadata", {}, false, nullptr, &N::metadata},
  }};
  return read_record(j, "GraphNode", fields);
}

Result<GraphEdge> GraphEdge::from_json(Json& j) {
  using E = GraphEdge;
  static const std::array<FieldRule<E>, 5> fields = {{
      {"source_id", {}, true, &E::source_id},
      {"target_id", {}, true, &E::target_id},
      {"relation", "relation_type", true, &E::relation},
      {"description", {}, false, nullptr, &E::description},
      {"metadata", {}, false, nullptr, &E::metadata},
  }};
  return read_record(j, "GraphEdge", fields);
}

}  // namespace orbitane::kb
