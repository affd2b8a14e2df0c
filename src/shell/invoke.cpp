/*
 * A flag under the slot's mutex lets one answer() take the sink; the slot's destructor uses the
 * sink if nobody did.
 */
#include "shell/invoke.hpp"

#include <mutex>

namespace orbitane::shell {

struct Responder::Slot {
  std::mutex mu;
  Sink sink;
  bool done = false;
  ~Slot() {
    if (!done && sink) sink(fail_text("command finished without an answer"));
  }
};

Responder::Responder(Sink sink) : slot_(std::make_shared<Slot>()) { slot_->sink = std::move(sink); }

void Responder::answer(Result<Answer> result) const {
  Sink sink;
  {
    std::lock_guard lk(slot_->mu);
    if (slot_->done) return;
    slot_->done = true;
    sink = std::move(slot_->sink);
  }
  // Called outside the lock, so a sink that calls answered() does not deadlock.
  if (sink) sink(std::move(result));
}

bool Responder::answered() const {
  std::lock_guard lk(slot_->mu);
  return slot_->done;
}

}  // namespace orbitane::shell
