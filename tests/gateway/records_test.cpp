/*
 * Runs JSON text through two stages, parse_body_json and then decode_record, and checks the
 * resulting records or the exact refusal texts. Two small templates join the stages, so a test
 * states only a body and what should come of it. The tests pin down which fields may be left out,
 * how null differs from an empty text, and how a JSON array can fill a record by position. The
 * last test exercises the parser alone, where nesting depth, broken text and NUL matter. No state
 * passes from one test to another.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/body_json.hpp"
#include "gateway/records.hpp"

namespace orbitane::gateway {
namespace {

// Either stage can fail, so a parser failure gets the prefix "parse: ". A test that expects a
// decoding refusal therefore cannot match a body that was not JSON at all.
template <class T>
Result<T> decode(std::string_view body) {
  auto doc = parse_body_json(body);
  if (!doc) return fail("parse: {}", doc.error());
  return decode_record<T>(*doc);
}

// Success gives the marker "<decoded>", so a body that is wrongly accepted shows up as a readable
// mismatch in EXPECT_EQ.
template <class T>
std::string error_of(std::string_view body) {
  auto r = decode<T>(body);
  return r ? std::string("<decoded>") : r.error();
}

TEST(Records, ChatStreamDefaultsAndOptionalTexts) {
  auto r = decode<ChatStreamRequest>(R"({"question":"hi"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->question, "hi");
  EXPECT_FALSE(r->rag_enabled);
  EXPECT_EQ(r->rag_top_k, 5u);
  EXPECT_TRUE(r->history.empty());
  EXPECT_FALSE(r->system_prompt || r->kb_project_id || r->api_endpoint || r->api_key || r->model);

  // Null leaves an optional text unset while "" sets it to an empty one, and an explicit 0
  // replaces the default of 5. The unknown key "extra" is skipped with all it holds. History
  // entries may be objects or two-element arrays, mixed in one list.
  r = decode<ChatStreamRequest>(
      R"({"question":"q","system_prompt":null,"kb_project_id":"","rag_top_k":0,"extra":{"a":[1]},
          "history":[{"role":"tool","content":"x"},["user","y"]]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->system_prompt);
  ASSERT_TRUE(r->kb_project_id);
  EXPECT_EQ(*r->kb_project_id, "");
  EXPECT_EQ(r->rag_top_k, 0u);
  ASSERT_EQ(r->history.size(), 2u);
  EXPECT_EQ(r->history[0].role, "tool");
  EXPECT_EQ(r->history[1].content, "y");

  r = decode<ChatStreamRequest>(R"({"question":"q","system_prompt":""})");
  ASSERT_TRUE(r && r->system_prompt);
  EXPECT_EQ(*r->system_prompt, "");
}

TEST(Records, RefusalsNameTheFieldAndTheCause) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The text before the colon is the path to the fault, built from the outside in: a bad content
  // in the first history entry gives "history[0].content". A missing field is reported at the
  // level of the record that lacks it, hence "history[0]: missing field `content`", and a fault of
  // the outermost record has no path.
  for (const Case& c : std::vector<Case>{
           {R"({})", "missing field `question`"},
           {R"({"question":"a","rag_enabled":null})", "rag_enabled: invalid type: null, expected a boolean"},
           {R"({"question":"a","rag_top_k":-1})", "rag_top_k: invalid value: integer `-1`, expected u64"},
           {R"({"question":"a","rag_top_k":2.5})", "rag_top_k: invalid type: floating point `2.5`, expected u64"},
           {R"({"question":"a","rag_top_k":"5"})", "rag_top_k: invalid type: string \"5\", expected u64"},
           {R"({"question":"a","history":[{"role":"user"}]})", "history[0]: missing field `content`"},
           {R"({"question":"a","history":[{"role":"user","content":3}]})",
            "history[0].content: invalid type: integer `3`, expected a string"},
           {R"({"question":"a","history":null})", "history: invalid type: null, expected a sequence"},
           {R"({"question":"a","question":"b"})", "duplicate field `question`"},
           {R"({"question":1})", "question: invalid type: integer `1`, expected a string"},
           {R"("hi")", "invalid type: string \"hi\", expected struct ChatStreamRequest"},
           {R"(["q"])", "invalid length 1, expected struct ChatStreamRequest with 9 elements"},
       }) {
    EXPECT_EQ(error_of<ChatStreamRequest>(c.body), c.error) << c.body;
  }
  // Repeating a key the record does not know is no fault.
  EXPECT_TRUE(decode<ChatStreamRequest>(R"({"x":1,"x":2,"question":"a"})"));
}

TEST(Records, RetrievalAndBookRecords) {
  EXPECT_EQ(error_of<RagQueryRequest>(R"({"query":"q"})"), "missing field `project_id`");
  // With both required fields absent, only `query` is named: the refusal stops at the first one.
  EXPECT_EQ(error_of<RagQueryRequest>(R"({})"), "missing field `query`");
  // Array elements fill the fields in order. The third may be left out because top_k has a
  // default; with one element project_id has no value, and the whole array is refused for its
  // length.
  auto r = decode<RagQueryRequest>(R"(["q","p"])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->project_id, "p");
  EXPECT_EQ(r->top_k, 5u);
  EXPECT_EQ(error_of<RagQueryRequest>(R"(["q"])"), "invalid length 1, expected struct RagQueryRequest with 3 elements");
  EXPECT_EQ(error_of<RagQueryRequest>(R"(["q","p",1,2])"),
            "invalid length 4, expected struct RagQueryRequest with 3 elements");
  // In the array form the path gives the position, counted from zero, instead of the field name.
  EXPECT_EQ(error_of<RagQueryRequest>(R"(["q",5])"), "[1]: invalid type: integer `5`, expected a string");

  EXPECT_EQ(error_of<BookTocRequest>(R"([])"), "invalid length 0, expected struct BookTocRequest with 1 element");
  EXPECT_EQ(error_of<DocumentSequentialRequest>(R"(["q","p",3])"),
            "invalid length 3, expected struct DocumentSequentialRequest with 4 elements");
  auto d = decode<DocumentSequentialRequest>(R"({"query":"q","project_id":"p","chapter_id":null})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->chapter_id);
}

TEST(Records, ConfigurationRecords) {
  auto root = decode<SetRootRequest>(R"({"custom_root":""})");
  ASSERT_TRUE(root && root->custom_root);
  EXPECT_EQ(*root->custom_root, "");
  // An absent key, a null and a null in an array all leave custom_root unset, unlike the empty
  // text above. An empty array is still refused, because the array form needs its one element.
  for (auto body : {R"({})", R"({"custom_root":null})", R"([null])"}) {
    root = decode<SetRootRequest>(body);
    ASSERT_TRUE(root) << body;
    EXPECT_FALSE(root->custom_root) << body;
  }
  EXPECT_EQ(error_of<SetRootRequest>(R"([])"), "invalid length 0, expected struct SetRootRequest with 1 element");
  EXPECT_EQ(error_of<SetProxyConfigRequest>(R"({"api_key":"k"})"), "missing field `enabled`");
  EXPECT_EQ(error_of<SetProxyConfigRequest>(R"({"enabled":"yes","api_key":"k"})"),
            "enabled: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(error_of<SetAiConfigRequest>(R"({"api_endpoint":"e","api_key":"k"})"), "missing field `model`");
}

TEST(Records, OpenAiChatRequest) {
  // A null counts as a value for messages, so it satisfies the required field; leaving out the key
  // does not.
  auto r = decode<OpenAiChatRequest>(R"({"model":"m","messages":null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->messages.is_null());
  EXPECT_FALSE(r->stream);
  EXPECT_FALSE(r->temperature || r->max_tokens);
  EXPECT_EQ(error_of<OpenAiChatRequest>(R"({"model":"m"})"), "missing field `messages`");
  // 4294967296 is 2^32, one more than a u32 holds. The next body uses 4294967295, the largest
  // value that fits.
  EXPECT_EQ(error_of<OpenAiChatRequest>(R"({"model":"m","messages":[],"max_tokens":4294967296})"),
            "max_tokens: invalid value: integer `4294967296`, expected u32");
  r = decode<OpenAiChatRequest>(R"({"model":"m","messages":[{"b":1,"a":2,"a":3}],"max_tokens":4294967295,
                                    "temperature":0.7,"stream":true})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->max_tokens, 4294967295u);
  EXPECT_EQ(r->temperature->dump(), "0.7");
  // Messages are kept as a plain document: keys ascending, of a repeated key the last one.
  EXPECT_EQ(to_compact(r->messages), R"([{"a":3,"b":1}])");
}

TEST(BodyJson, DepthLimitAndParserMessages) {
  // Exactly kMaxDepth nested arrays are accepted. Wrapping the same text in one more pair of
  // brackets crosses the limit, so both sides of the boundary are checked.
  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse_body_json(deep));
  std::string deeper = "[" + deep + "]";
  auto r = parse_body_json(deeper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded");
  // A hostile nesting far past the limit fails the same way, without exhausting the stack.
  EXPECT_FALSE(parse_body_json(std::string(1'000'000, '[')));

  r = parse_body_json(R"({"a":)");
  ASSERT_FALSE(r);
  // The JSON library starts its exception texts with a bracketed tag, which must not show in the
  // error handed on.
  EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
  EXPECT_FALSE(parse_body_json("{\"a\":\"\xff\"}"));  // not UTF-8
  EXPECT_FALSE(parse_body_json(""));

  // NUL inside a text is a value like any other.
  auto nul = parse_body_json(R"({"question":"a\u0000b"})");
  ASSERT_TRUE(nul);
  // The length 3 is given because a std::string built from a plain literal would end at the NUL
  // and hold only "a".
  EXPECT_EQ((*nul)["question"].get<std::string>(), std::string("a\0b", 3));
}

}  // namespace
}  // namespace orbitane::gateway
