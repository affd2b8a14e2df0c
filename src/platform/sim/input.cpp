/*
 * Keeps input batches in memory under one mutex and hands out copies of them. A send goes through
 * the recorder, which may refuse it, then the NUL check, then the limit that trims what is stored.
 */
#include "platform/sim/input.hpp"

#include <algorithm>

namespace orbitane::platform {

Result<std::size_t> SimInput::send(std::span<const InputEvent> events) {
  if (auto st = record(fmt::format("input.send {}", events.size()), "input.send"); !st) return fail_text(st.error());
  for (const auto& e : events) {
    // Checked before anything is stored, so a NUL in the last event still refuses the whole batch.
    if (e.type == InputEvent::Type::text && e.character == 0) return fail_text("a NUL character cannot be typed");
  }
  std::lock_guard lk(mu_);
  // With a limit of 2, a batch of 5 stores its first 2 events and returns 2. A limit of 0 still
  // stores an empty batch.
  std::size_t n = limit_ ? std::min(*limit_, events.size()) : events.size();
  batches_.emplace_back(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

Result<ScreenBounds> SimInput::screen() {
  if (auto st = record("input.screen", "input.screen"); !st) return fail_text(st.error());
  std::lock_guard lk(mu_);
  return screen_;
}

std::vector<std::vector<InputEvent>> SimInput::batches() const {
  std::lock_guard lk(mu_);
  return batches_;
}

std::vector<InputEvent> SimInput::events() const {
  std::lock_guard lk(mu_);
  std::vector<InputEvent> all;
  for (const auto& b : batches_) all.insert(all.end(), b.begin(), b.end());
  return all;
}

void SimInput::clear() {
  std::lock_guard lk(mu_);
  batches_.clear();
}

void SimInput::accept_at_most(std::optional<std::size_t> n) {
  std::lock_guard lk(mu_);
  limit_ = n;
}

void SimInput::set_screen(ScreenBounds bounds) {
  std::lock_guard lk(mu_);
  screen_ = bounds;
}

std::shared_ptr<Input> make_sim_input() { return std::make_shared<SimInput>(); }

}  // namespace orbitane::platform
