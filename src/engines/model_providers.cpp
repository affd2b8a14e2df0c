/*
 * Keeps the provider list and the active provider id in shared memory, answers reads with copies
 * and announces each update as an event. The read answer and the event are built by the same
 * function, so both have one shape. The two values have separate locks that are never held
 * together, which rules out a deadlock between them.
 */
#include "engines/model_providers.hpp"

#include "engines/engine_settings.hpp"

namespace orbitane::engines {

OrderedJson model_providers_record(const Json& providers, const std::string& active_provider_id) {
  OrderedJson j = OrderedJson::object();
  j["providers"] = OrderedJson(providers);
  j["activeProviderId"] = active_provider_id;
  return j;
}

Result<OrderedJson> plugin_model_get_providers(ModelProvidersState& state) {
  Json providers;
  {
    auto g = state.providers.lock();
    if (!g) return fail_text(std::string(lock_error_text));
    providers = **g;
  }
  std::string active;
  {
    auto g = state.active_provider_id.lock();
    if (!g) return fail_text(std::string(lock_error_text));
    active = **g;
  }
  return model_providers_record(providers, active);
}

Result<Json> plugin_model_update_providers(ModelProvidersState& state, EventEmitter& events, Json providers,
                                           std::string active_provider_id) {
  {
    auto g = state.providers.lock();
    if (!g) return fail_text(std::string(lock_error_text));
    **g = providers;
  }
  {
    auto g = state.active_provider_id.lock();
    if (!g) return fail_text(std::string(lock_error_text));
    **g = active_provider_id;
  }
  // Built from the arguments, which is why they were copied into the state and not moved. Both
  // locks are released by now, so none of them is held while the event goes out.
  events.emit_ordered(kModelProvidersChanged, model_providers_record(providers, active_provider_id));
  return Json(nullptr);
}

Result<Json> plugin_model_get_cached_official(OfficialModelCache& cache) {
  auto g = cache.models.lock();
  if (!g) return fail_text(std::string(lock_error_text));
  const std::optional<Json>& doc = **g;
  // The document is copied while the guard is still held, so the caller gets a value of its own.
  return doc ? *doc : Json(nullptr);
}

}  // namespace orbitane::engines
