#pragma once
// Input into the scripted desktop: every batch is kept as it came. A batch can be refused whole
// (a failure set for "input.send") or cut short (accept_at_most), as a desktop that blocks
// injected input does; one holding a NUL character is refused whole, as every desktop refuses it.
// The screen it reports is settable. Thread-safe.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/input.hpp"
#include "platform/sim/sim_recorder.hpp"

namespace orbitane::platform {

class SimInput final : public Input, public SimRecorder {
 public:
  Result<std::size_t> send(std::span<const InputEvent> events) override;
  Result<ScreenBounds> screen() override;

  // Every batch carried out (the accepted part of a cut one), oldest first.
  std::vector<std::vector<InputEvent>> batches() const;
  // All their events in one list.
  std::vector<InputEvent> events() const;
  void clear();
  // From now on each batch carries out at most `n` events (nothing: all of them).
  void accept_at_most(std::optional<std::size_t> n);
  void set_screen(ScreenBounds bounds);

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<InputEvent>> batches_;
  std::optional<std::size_t> limit_;
  ScreenBounds screen_{0, 0, 1920, 1080};
};

std::shared_ptr<Input> make_sim_input();

}  // namespace orbitane::platform
