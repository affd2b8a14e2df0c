#pragma once
// The element picker: a violet rectangle follows the element under the pointer; a left click
// picks it and answers its context record, a middle click or drag asks for an OCR capture of an
// element or a region, Escape cancels. It polls the pointer (no hooks) on one thread for its
// whole life, and builds the picked element's record on that same thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/accessibility.hpp"
#include "platform/picker_screen.hpp"
#include "platform/top_level_windows.hpp"
#include "uia/automation.hpp"
#include "uia/records.hpp"

namespace orbitane::uia {

// The time the picker waits in; tests run it on a virtual clock.
class PickerClock {
 public:
  virtual ~PickerClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits `d`. False when the picker must end at once (the application quits).
  virtual bool sleep(std::chrono::milliseconds d) = 0;
};

// The steady clock; a wait ends early, with false, once `cancel` is raised.
class SteadyPickerClock final : public PickerClock {
 public:
  explicit SteadyPickerClock(const CancelToken& cancel) : cancel_(cancel) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep(std::chrono::milliseconds d) override { return !cancel_.wait_for(d); }

 private:
  const CancelToken& cancel_;
};

// Builds the full context record of a picked element (the context record builder).
using ElementRecordBuilder = std::function<Result<UiaElementInfo>(Automation&, const platform::Element&)>;

// What one run of the picker works with; everything outlives the run.
struct Picker {
  Automation& automation;
  platform::PickerScreen& screen;
  platform::TopLevelWindows& windows;
  ElementRecordBuilder parse_element_info;
  PickerClock& clock;
};

// Error text of a start while the picker runs.
inline constexpr const char* kPickerBusyText = "元素拾取已在进行中";
// Error text of a run that failed as a whole (an exception).
inline constexpr const char* kPickerTaskFailedText = "任务执行失败";

// The picker, blocking until the user picks or cancels. Nothing: cancelled (Escape, or the
// application quits) or nothing found at the pick. Error: the screen cannot be used, the
// accessibility service cannot be reached or the overlay cannot be made.
Result<std::optional<UiaElementInfo>> run_picker_loop(Picker& p);

// The command: the picked record as JSON, or null. Refuses a start while a run is going on.
Result<OrderedJson> cmd_picker_enter_mode(Picker& p);

// True when the cursor on show is the text (I-beam) cursor.
bool is_ibeam_cursor(platform::PickerSession& s);

// The record of the top-level window at a screen point ("Win32Fallback"); nothing without one.
std::optional<UiaElementInfo> window_info_at_point(Automation& a, platform::PickerSession& s,
                                                   platform::TopLevelWindows& windows, std::int32_t x, std::int32_t y);

// Completes `record` from `fallback`: a blank name or class, and a missing rectangle, process id,
// process name or window title.
void fill_missing_fields(UiaElementInfo& record, UiaElementInfo fallback);

}  // namespace orbitane::uia
