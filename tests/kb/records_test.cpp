/*
 * Feeds JSON texts to the `from_json` decoders of the chunk, node and edge records and compares
 * either plain success or the exact error string. A record is accepted in two shapes: an object
 * looked up by key, or an array read by position. The table rows go through `decode`, which keeps
 * only success or the reason, so separate checks after the tables look at the decoded values
 * themselves.
 */
#include "kb/records.hpp"

#include <gtest/gtest.h>

namespace orbitane::kb {
namespace {

// Decodes `text` (as the dispatch parses it) with R and answers either a rendering of the record
// or "error: " and the reason.
template <class R>
std::string decode(const std::string& text) {
  // The parse result is dereferenced unchecked, so a row must be valid JSON even when its record
  // is to be refused; only the decoding step may fail.
  Json j = *parse_json(text);
  auto r = R::from_json(j);
  if (!r) return "error: " + r.error();
  return "ok";
}

// The two shapes treat absence differently: an object may leave `metadata` out, while an array
// must hold a null or a string in its place, so `["a","x"]` fails with length 2. Elements are
// checked before the length, which is why `["a",5]` reports the integer and not the missing third
// element.
TEST(Records, DocumentChunkForms) {
  struct Case {
    const char* json;
    const char* result;  // "ok" or the error
  } cases[] = {
      {R"({"id":"a","content":"x"})", "ok"},
      {R"({"id":"a","content":"x","metadata":null,"project_id":"p","extra":[1,2]})", "ok"},
      {R"(["a","x",null])", "ok"},
      {R"(["a","x","{}"])", "ok"},
      {R"({"id":"a","content":"x","metadata":{"k":1}})", "error: invalid type: a map, expected a string"},
      {R"({"id":5,"content":"x"})", "error: invalid type: integer `5`, expected a string"},
      {R"({"id":null,"content":"x"})", "error: invalid type: null, expected a string"},
      {R"({"content":"x"})", "error: missing field `id`"},
      {R"({})", "error: missing field `id`"},
      {R"({"id":"a"})", "error: missing field `content`"},
      {R"(["a","x"])", "error: invalid length 2, expected struct DocumentChunk with 3 elements"},
      {R"([])", "error: invalid length 0, expected struct DocumentChunk with 3 elements"},
      {R"(["a","x",null,"y"])", "error: invalid length 4, expected fewer elements in array"},
      {R"(["a",5])", "error: invalid type: integer `5`, expected a string"},
      {R"("chunk")", "error: invalid type: string \"chunk\", expected struct DocumentChunk"},
      {R"(7)", "error: invalid type: integer `7`, expected struct DocumentChunk"},
      // A key given twice in the text counts with its last value.
      {R"({"id":5,"id":"a","content":"x"})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode<DocumentChunk>(c.json), c.result) << c.json;

  // A chunk read from an array is written back as an object, and absent metadata becomes an
  // explicit null rather than a dropped key.
  Json j = *parse_json(R"(["a","x",null])");
  DocumentChunk chunk = *DocumentChunk::from_json(j);
  EXPECT_EQ(to_compact(chunk.to_json()), R"({"id":"a","content":"x","metadata":null})");
  Json twice = *parse_json(R"({"id":"first","id":"last","content":"x","metadata":"m"})");
  EXPECT_EQ(to_compact(DocumentChunk::from_json(twice)->to_json()), R"({"id":"last","content":"x","metadata":"m"})");
}

// Unknown keys are ignored, so a node spelled with `type` fails for the missing `type_`, not for
// the extra key.
TEST(Records, GraphNodeAndEdgeForms) {
  struct Case {
    const char* json;
    const char* result;
  } nodes[] = {
      {R"({"id":"n","name":"Paris","type_":"City","description":"capital of France"})", "ok"},
      {R"({"id":"n","name":"P","type_":"C","description":"","file_path":null,"metadata":"{}","weight":3})", "ok"},
      {R"(["n","P","C","d",null,null])", "ok"},
      {R"({"id":"n","name":"P","type":"City","description":"d"})", "error: missing field `type_`"},
      {R"({"id":"n","name":"P","type_":"C"})", "error: missing field `description`"},
      {R"(["n","P","C","d",null])", "error: invalid length 5, expected struct GraphNode with 6 elements"},
      {R"(["n","P","C","d",null,null,1])", "error: invalid length 7, expected fewer elements in array"},
      {R"({"id":"n","name":"P","type_":"C","description":"d","file_path":1})", "error: invalid type: integer `1`, expected a string"},
      {R"(true)", "error: invalid type: boolean `true`, expected struct GraphNode"},
  };
  for (const auto& c : nodes) EXPECT_EQ(decode<GraphNode>(c.json), c.result) << c.json;

  // `relation` and `relation_type` fill the same field. Giving both is therefore a duplicate even
  // though the keys differ, and giving neither is reported under the name `relation`.
  Case edges[] = {
      {R"({"source_id":"a","target_id":"b","relation":"r"})", "ok"},
      {R"({"source_id":"a","target_id":"b","relation_type":"r","weight":1,"project_id":"p"})", "ok"},
      {R"({"source_id":"a","target_id":"b","relation":"r","relation_type":"s"})", "error: duplicate field `relation`"},
      {R"({"source_id":"a","target_id":"b"})", "error: missing field `relation`"},
      {R"(["a","b","r",null,null])", "ok"},
      {R"(["a","b","r"])", "error: invalid length 3, expected struct GraphEdge with 5 elements"},
      {R"("edge")", "error: invalid type: string \"edge\", expected struct GraphEdge"},
      {R"(2.5)", "error: invalid type: floating point `2.5`, expected struct GraphEdge"},
  };
  for (const auto& c : edges) EXPECT_EQ(decode<GraphEdge>(c.json), c.result) << c.json;

  Json alias = *parse_json(R"({"source_id":"a","target_id":"b","relation_type":"works at"})");
  auto e = GraphEdge::from_json(alias);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->relation, "works at");
  EXPECT_FALSE(e->description);
  Json node = *parse_json(R"(["n","Paris","City","capital",null,"{}"])");
  auto n = GraphNode::from_json(node);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->type_, "City");
  EXPECT_FALSE(n->file_path);
  EXPECT_EQ(n->metadata, "{}");
}

}  // namespace
}  // namespace orbitane::kb
