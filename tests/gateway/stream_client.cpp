/*
 * Posts a body over HTTP and cuts the streamed reply into events at blank lines as the pieces
 * arrive, stamping each event's time and cancelling the exchange once the requested number has
 * come.
 */
#include "stream_client.hpp"

namespace orbitane::gateway {

StreamAnswer post_stream(const std::string& url, const std::string& body, const http::Headers& headers,
                         std::size_t hang_up_after) {
  StreamAnswer a;
  http::ClientOptions o;
  o.environment_proxy = false;
  auto client = http::Client::create(o);
  if (!client) {
    a.error = client.error();
    return a;
  }
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  bool typed = false;
  for (auto& [k, v] : headers) typed = typed || k == "Content-Type";
  if (!typed) r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  CancelToken cancel;
  std::string pending;
  http::Handlers h;
  h.on_head = [&](const http::Response& head) {
    a.status = head.status;
    a.content_type = std::string(head.header("Content-Type").value_or(""));
    return true;
  };
  h.on_body = [&](std::string_view piece) {
    a.body.append(piece);
    pending.append(piece);
    // A piece may end inside an event, so the unfinished tail waits in pending for the next one; a
    // single piece may also complete several events.
    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
      std::string event = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (event.starts_with("data: ")) event.erase(0, 6);
      a.events.push_back(event);
      a.arrived.push_back(std::chrono::steady_clock::now());
      // Zero means no limit. Events already complete in this piece are still recorded after the
      // cancel, so the count can pass the limit.
      if (hang_up_after && a.events.size() >= hang_up_after) cancel.cancel();
    }
    return true;
  };
  auto out = (*client)->perform(r, h, &cancel);
  a.end = out.end;
  a.error = out.error;
  return a;
}

}  // namespace orbitane::gateway
