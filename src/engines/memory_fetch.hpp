#pragma once
// One GET whose whole body is kept in memory, up to a limit; the body of a refusal is not read.
#include <cstddef>
#include <string>

#include "core/http_client.hpp"

namespace orbitane::engines {

struct MemoryFetch {
  http::Outcome outcome;  // `head` tells whether a response came, `end` whether its body is whole
  std::string body;
  bool too_large = false;  // the body passed the limit and was not read to its end
};

MemoryFetch fetch_to_memory(http::Client& client, const std::string& url, std::size_t limit);

}  // namespace orbitane::engines
