#pragma once
// The official model list fetched once at start-up; none until the fetch has stored it.
#include <optional>

#include "core/guarded.hpp"
#include "core/json.hpp"

namespace orbitane::engines {

struct OfficialModelCache {
  Guarded<std::optional<Json>> models;
};

}  // namespace orbitane::engines
