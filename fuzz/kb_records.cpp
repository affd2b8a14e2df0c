// The knowledge records (chunks, graph nodes, graph edges) read from a call's JSON, in their object
// and array forms: a decoded chunk writes itself back as an equal chunk.
#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "kb/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  auto parsed = parse_json(fuzz::text_of(data, size));
  if (!parsed) return 0;
  // Each element of a list too, as the argument decoding hands them over.
  std::vector<Json> values{*parsed};
  if (parsed->is_array()) values.insert(values.end(), parsed->begin(), parsed->end());
  for (const Json& v : values) {
    Json copy = v;
    if (auto chunk = kb::DocumentChunk::from_json(copy)) {
      Json written = chunk->to_json();
      auto back = kb::DocumentChunk::from_json(written);
      FUZZ_CHECK(back && back->id == chunk->id && back->content == chunk->content && back->metadata == chunk->metadata);
    } else {
      FUZZ_CHECK(!chunk.error().empty());
    }
    copy = v;
    if (auto node = kb::GraphNode::from_json(copy); !node) FUZZ_CHECK(!node.error().empty());
    copy = v;
    if (auto edge = kb::GraphEdge::from_json(copy)) {
      // The object form names the relation once, under either of its keys.
      if (v.is_object()) FUZZ_CHECK(!(v.contains("relation") && v.contains("relation_type")));
    } else {
      FUZZ_CHECK(!edge.error().empty());
    }
  }
  return 0;
}
