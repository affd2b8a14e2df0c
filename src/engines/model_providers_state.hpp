#pragma once
// The interface's list of AI model providers and the active one, kept in memory for all windows.
#include <string>

#include "core/guarded.hpp"
#include "core/json.hpp"

namespace orbitane::engines {

struct ModelProvidersState {
  Guarded<std::string> active_provider_id;      // answered as `activeProviderId`; empty at start
  Guarded<Json> providers{Json::object()};      // answered as `providers`, stored as sent
};

}  // namespace orbitane::engines
