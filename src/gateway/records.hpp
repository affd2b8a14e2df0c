#pragma once
// The request records of the gateway's routes, decoded from a request body.
//
// Decoding walks an object's members in arrival order: a key of the record is decoded as its kind
// (a second occurrence is a duplicate field), any other key is skipped; then the first missing
// required key is reported. A present null is refused where the field has a default. A record may
// also come as an array of its fields by position, where only fields with a default may be left
// off at the end. Error texts name the offending field's path ("history[0].content: ...") and the
// decoding message ("missing field `question`", "invalid type: null, expected a boolean").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orbitane::gateway {

struct ChatMessage {
  std::string role;
  std::string content;
};

struct ChatStreamRequest {
  std::string question;
  std::optional<std::string> system_prompt;
  std::optional<std::string> kb_project_id;
  bool rag_enabled = false;
  std::uint64_t rag_top_k = 5;
  std::vector<ChatMessage> history;
  std::optional<std::string> api_endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
};

struct RagQueryRequest {
  std::string query;
  std::string project_id;
  std::uint64_t top_k = 5;
};

struct DocumentSequentialRequest {
  std::string query;
  std::string project_id;
  std::uint64_t top_k = 5;
  std::optional<std::string> chapter_id;
};

struct BookTocRequest {
  std::string project_id;
};

struct SetRootRequest {
  std::optional<std::string> custom_root;
};

struct SetAiConfigRequest {
  std::string api_endpoint;
  std::string api_key;
  std::string model;
};

struct SetProxyConfigRequest {
  bool enabled = false;
  std::string api_key;
};

struct OpenAiChatRequest {
  std::string model;
  Json messages;  // any value, null included; keys ascending, of repeated keys the last wins
  bool stream = false;
  std::optional<Json> temperature;  // a JSON number, kept as the client wrote it (an integer stays one)
  std::optional<std::uint32_t> max_tokens;
};

// Decodes a whole body document into record T (one of the records above). The error is the
// decoding message with its path.
template <class T>
Result<T> decode_record(const OrderedJson& body);

}  // namespace orbitane::gateway
