#pragma once
// The network probe commands: whether something the user configured is reachable and usable.
// Every network or file-system outcome is a result value (false, or a code), never an error; the
// only error is a client that cannot be built. Blocking: each waits at most its time-out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orbitane::gateway {

struct ProbeTimeouts {
  std::chrono::milliseconds url{4000};
  std::chrono::milliseconds api_key{8000};
  std::chrono::milliseconds llama_health{3000};
};

// probe_url {url}: true when any HTTP answer arrives, whatever its status.
Result<Json> probe_url(const std::string& url, const ProbeTimeouts& t = {});

// verify_api_key {baseUrl, apiKey}: GET of the models list with the key: 0 key accepted (a 2xx
// answer), 1 key refused (401 or 403), 2 provider not usable there (no answer, or another status).
Result<Json> verify_api_key(const std::string& base_url, const std::string& api_key, const ProbeTimeouts& t = {});

// probe_llama_health {port?}: true when http://127.0.0.1:<port, default 8081>/health answers with
// a body holding "ok" in double quotes.
Result<Json> probe_llama_health(std::optional<std::uint16_t> port, const ProbeTimeouts& t = {});

// verify_ocr_installation {}: whether the OCR helper found where start-up looks for it (`helper`)
// exists.
Result<Json> verify_ocr_installation(const std::filesystem::path& helper);

}  // namespace orbitane::gateway
