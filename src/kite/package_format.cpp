/*
 * Reads and writes the small JSON records of a package; text that does not parse or has another
 * shape gives an empty optional, not an error.
 */
#include "kite/package_format.hpp"

#include "core/json.hpp"

namespace orbitane::kite {

std::optional<std::string> project_id_of_manifest(std::string_view text) {
  auto j = parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto m = j->find("manifest");
  if (m == j->end() || !m->is_object()) return std::nullopt;
  // A key whose value is no string is passed over: {"kbProjectId":7,"id":"a"} as the manifest
  // object gives "a".
  for (const char* key : {"kbProjectId", "project_id", "id"}) {
    auto v = m->find(key);
    if (v != m->end() && v->is_string()) return v->get<std::string>();
  }
  return std::nullopt;
}

std::string environment_record(std::size_t width) {
  return to_compact(Json{{"embedding_dimension", width}});
}

std::optional<std::size_t> width_of_environment(std::string_view text) {
  auto j = parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto v = j->find("embedding_dimension");
  if (v == j->end()) return std::nullopt;
  // 768 is accepted here, while -1 and 768.0 end in none.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::size_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace orbitane::kite
