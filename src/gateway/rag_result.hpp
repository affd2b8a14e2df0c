#pragma once
// The result records of the retrieval routes.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orbitane::gateway {

struct RagResult {
  std::string text;
  float score = 0.0f;
  std::optional<std::string> metadata;  // the key is left out when absent
};

// {"results":[{"text":..,"score":..[,"metadata":..]},..]}, in the results' order.
OrderedJson rag_response(const std::vector<RagResult>& results);

}  // namespace orbitane::gateway
