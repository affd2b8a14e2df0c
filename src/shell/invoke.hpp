#pragma once
// One call of a named command from a page, as the shell hands it to the application's handler.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/answer.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace orbitane::shell {

// Raw bytes sent by a page instead of a JSON object, with the call's other arguments (a JSON
// object, empty when the page sent none).
struct BytesPayload {
  std::string bytes;
  Json args = Json::object();
};

using Payload = std::variant<Json, BytesPayload>;

// The one-shot answer path to the page's pending call. Copies share one slot: the first answer
// wins and later ones are dropped. A call never answered is answered with an error when the last
// copy goes away, so a page never waits forever. The answer is an `Answer`: a Json, or an
// OrderedJson written in its own key order.
class Responder {
 public:
  using Sink = std::function<void(Result<Answer>)>;
  explicit Responder(Sink sink);
  void answer(Result<Answer> result) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

struct Invoke {
  std::string command;
  Payload payload;
  std::string window_label;  // the calling window
  std::string origin;        // the calling page's origin
  Responder responder;
  std::uint64_t scopes = 0;  // set by the access check: the scopes the call's grants carry, one bit per id
};

}  // namespace orbitane::shell
