#include "engines/memory_fetch.hpp"

namespace orbitane::engines {

MemoryFetch fetch_to_memory(http::Client& client, const std::string& url, std::size_t limit) {
  MemoryFetch f;
  http::Handlers h;
  h.on_head = [](const http::Response& r) { return r.status >= 200 && r.status < 300; };
  h.on_body = [&](std::string_view piece) {
    if (f.body.size() + piece.size() > limit) {
      f.too_large = true;
      return false;
    }
    f.body.append(piece);
    return true;
  };
  http::Request req;
  req.url = url;
  f.outcome = client.perform(req, h);
  return f;
}

}  // namespace orbitane::engines
