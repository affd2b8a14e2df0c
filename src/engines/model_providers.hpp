#pragma once
// The commands of the model-provider list and the official model list: the interface's providers
// and active provider id held in memory for every window, and the cached official list.
#include <string>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engines/model_providers_state.hpp"
#include "engines/official_model_cache.hpp"

namespace orbitane::engines {

inline constexpr std::string_view kModelProvidersChanged = "model-providers-changed";

// The `ModelProviders` record: {providers, activeProviderId}, keys in that order.
OrderedJson model_providers_record(const Json& providers, const std::string& active_provider_id);

// plugin_model_get_providers {}: the record with copies of both values, each read under its own
// lock (an update running meanwhile may be seen half done).
Result<OrderedJson> plugin_model_get_providers(ModelProvidersState& state);

// plugin_model_update_providers {providers, activeProviderId}: stores both (each under its own
// lock), emits "model-providers-changed" with them to every window; answers null.
Result<Json> plugin_model_update_providers(ModelProvidersState& state, EventEmitter& events, Json providers,
                                           std::string active_provider_id);

// plugin_model_get_cached_official {}: the cached document, or null while there is none.
Result<Json> plugin_model_get_cached_official(OfficialModelCache& cache);

}  // namespace orbitane::engines
