#pragma once
// A client of the gateway's event streams: posts a body and collects the server-sent events as
// they arrive, with their arrival times; can hang up after a number of events.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/http_client.hpp"

namespace orbitane::gateway {

struct StreamAnswer {
  int status = 0;
  std::string content_type;
  std::string body;                 // the whole body as received
  std::vector<std::string> events;  // the data of each event
  std::vector<std::chrono::steady_clock::time_point> arrived;
  http::Outcome::End end = http::Outcome::End::failed;
  std::string error;
};

// POSTs `body` to url; with `hang_up_after` set, cancels the exchange once that many events came.
StreamAnswer post_stream(const std::string& url, const std::string& body, const http::Headers& headers = {},
                         std::size_t hang_up_after = 0);

}  // namespace orbitane::gateway
