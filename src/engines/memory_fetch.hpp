#pragma once
// One GET whose whole body is kept in memory, up to a limit; the body of a refusal is not read. And
// the download and digest check of the installers that take their archive into memory, each
// failure worded by the installer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "core/result.hpp"

namespace orbitane::engines {

struct MemoryFetch {
  http::Outcome outcome;  // `head` tells whether a response came, `end` whether its body is whole
  std::string body;
  bool too_large = false;  // the body passed the limit and was not read to its end
};

MemoryFetch fetch_to_memory(http::Client& client, const std::string& url, std::size_t limit);

// The texts of a download into memory and of its digest check; "{}" takes the cause or the status
// text, and in `digest_mismatch` the expected and then the actual digest.
struct FetchTexts {
  std::string_view no_response;  // no response came
  std::string_view bad_status;   // a status other than 2xx
  std::string_view too_large;    // the body passed the limit
  std::string_view incomplete;   // the body broke off
  std::string_view digest_mismatch;
};

// The whole body of `url`, at most `limit` bytes. Error: the texts, in that order of checks.
Result<std::string> fetch_body(http::Client& client, const std::string& url, std::size_t limit, const FetchTexts& texts);

// Whether `body` has the SHA-256 `expected` (hexadecimal, any letter case). Error: digest_mismatch.
Status check_digest(std::string_view body, std::string_view expected, const FetchTexts& texts);

}  // namespace orbitane::engines
