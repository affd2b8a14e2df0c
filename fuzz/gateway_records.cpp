// The gateway's request records read from a request body: the order-keeping parse, then every
// record type; a refusal always says why.
#include "core/utf8.hpp"
#include "fuzz_check.hpp"
#include "gateway/body_json.hpp"
#include "gateway/records.hpp"

namespace orbitane {
namespace {

template <class R>
void decode(const OrderedJson& body) {
  auto r = gateway::decode_record<R>(body);
  if (!r) FUZZ_CHECK(!r.error().empty());
}

}  // namespace
}  // namespace orbitane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  using namespace orbitane::gateway;
  auto body = parse_body_json(fuzz::text_of(data, size));
  if (!body) return 0;
  const Json plain = to_plain_json(*body);
  (void)to_compact(plain);
  decode<ChatMessage>(*body);
  decode<ChatStreamRequest>(*body);
  decode<RagQueryRequest>(*body);
  decode<DocumentSequentialRequest>(*body);
  decode<BookTocRequest>(*body);
  decode<SetRootRequest>(*body);
  decode<SetAiConfigRequest>(*body);
  decode<SetProxyConfigRequest>(*body);
  if (auto chat = decode_record<OpenAiChatRequest>(*body)) {
    // The relay forwards the messages as they came, written out as text.
    (void)to_compact(chat->messages);
  }
  return 0;
}
