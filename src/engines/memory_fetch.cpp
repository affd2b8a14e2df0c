/*
 * Fetches an address with one GET into a string capped at a byte limit, and hashes such a string
 * on request. fetch_to_memory only records what happened; fetch_body turns that record into the
 * body or one error text. Neither hashes, so a caller with a digest must call check_digest itself.
 */
#include "engines/memory_fetch.hpp"

#include "core/sha256.hpp"

namespace orbitane::engines {

MemoryFetch fetch_to_memory(http::Client& client, const std::string& url, std::size_t limit) {
  MemoryFetch f;
  http::Handlers h;
  h.on_head = [](const http::Response& r) { return r.status >= 200 && r.status < 300; };
  h.on_body = [&](std::string_view piece) {
    // Tested before appending, so the body cannot pass the limit: with limit 10 and 8 bytes held,
    // a 3-byte piece is refused and 8 bytes stay.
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

Result<std::string> fetch_body(http::Client& client, const std::string& url, std::size_t limit, const FetchTexts& texts) {
  MemoryFetch got = fetch_to_memory(client, url, limit);
  const http::Outcome& o = got.outcome;
  if (!o.head) return fail_text(fmt::format(fmt::runtime(texts.no_response), o.error));
  if (o.response.status < 200 || o.response.status >= 300) {
    return fail_text(fmt::format(fmt::runtime(texts.bad_status), http::status_text(o.response.status)));
  }
  // Comes before the test of `end`, so a body stopped at the limit gets its own text and not the
  // one for a broken transfer.
  if (got.too_large) return fail_text(std::string(texts.too_large));
  if (o.end != http::Outcome::End::complete) return fail_text(fmt::format(fmt::runtime(texts.incomplete), o.error));
  return std::move(got.body);
}

Status check_digest(std::string_view body, std::string_view expected, const FetchTexts& texts) {
  const std::string digest = sha256::hex(body);
  if (!sha256::same(digest, expected)) return fail_text(fmt::format(fmt::runtime(texts.digest_mismatch), expected, digest));
  return {};
}

}  // namespace orbitane::engines
