#pragma once
// The start-up fetch of the official model list into the cache.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "engines/official_model_cache.hpp"

namespace orbitane::engines {

// The endpoint this build was configured with (ORBITANE_OFFICIAL_MODELS_ENDPOINT at configure
// time, an HTTPS address ending in /api/models/official); empty when the build names none.
std::string default_official_models_endpoint();

// Settings of the fetch, registered as a shared state to override the build's (tests point it at
// loopback).
struct OfficialModelsSettings {
  std::string official_models_endpoint = default_official_models_endpoint();
  std::size_t max_body = std::size_t{64} << 20;  // a longer list counts as unreadable
  std::filesystem::path extra_ca_file;           // trusted on top of the system store; empty: none
};

// Start-up task, run once and waited for by nobody: GETs the endpoint and stores the parsed JSON
// document in the cache. Each failure writes at most one "[ModelManager]" line and leaves the
// cache as it was; a null cache drops the document. Blocking: run it on the blocking pool.
void preload_official_models(std::shared_ptr<OfficialModelCache> cache, const OfficialModelsSettings& settings = {});

}  // namespace orbitane::engines
