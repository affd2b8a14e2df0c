#pragma once
// The knowledge records exchanged with the interface: text chunks, graph nodes and graph edges.
// Each reads from a JSON object (keys exact, unknown keys ignored, a key given twice in the text
// counts with its last value) or from a JSON array of its fields in order; a chunk also writes
// itself as a compact object.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orbitane::kb {

struct DocumentChunk {
  std::string id;
  std::string content;
  std::optional<std::string> metadata;  // a JSON object as text, not looked into

  // Errors, as the argument decoding reports them: "missing field `id`", "invalid type: integer
  // `5`, expected a string", "invalid length 2, expected struct DocumentChunk with 3 elements",
  // "invalid length 4, expected fewer elements in array", "invalid type: string \"x\", expected
  // struct DocumentChunk".
  static Result<DocumentChunk> from_json(Json& j);
  // {"id":…,"content":…,"metadata":… or null}, in that order.
  OrderedJson to_json() const;
};

struct GraphNode {
  std::string id;
  std::string name;
  std::string type_;  // read from the key "type_" only
  std::string description;
  std::optional<std::string> file_path;
  std::optional<std::string> metadata;

  // Errors as DocumentChunk's, for 6 fields.
  static Result<GraphNode> from_json(Json& j);
};

struct GraphEdge {
  std::string source_id;
  std::string target_id;
  std::string relation;  // "relation" or, in the object form, "relation_type"; both: "duplicate field `relation`"
  std::optional<std::string> description;
  std::optional<std::string> metadata;

  // Errors as DocumentChunk's, for 5 fields.
  static Result<GraphEdge> from_json(Json& j);
};

}  // namespace orbitane::kb
