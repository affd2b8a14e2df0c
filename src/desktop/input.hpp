#pragma once
// Keyboard and mouse: the key-name table, the input simulator the commands share, the input
// skills' commands and the raw input commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "desktop/desktop_settings.hpp"
#include "platform/input.hpp"

namespace orbitane::desktop {

using InputKey = platform::Key;
using platform::MouseButton;

enum class KeyDirection { press, release, click };

// The key a name stands for: one of the table's names (compared lower-cased), or a name one byte
// long, which is the key carrying that ASCII character as given. Nothing for any other name.
std::optional<InputKey> key_from_name(std::string_view name);

// "right" and "middle" (any letter case) pick those buttons; any other text the left one.
MouseButton button_from_name(std::string_view name);

// Sends input through the platform's input service and remembers the keys it pressed and has not
// released; dropping it releases those keys (unless made with release_when_dropped off). One per
// command call; not thread-safe.
class InputSimulator {
 public:
  explicit InputSimulator(platform::Input& input, bool release_when_dropped = true)
      : input_(input), release_when_dropped_(release_when_dropped) {}
  ~InputSimulator();
  InputSimulator(const InputSimulator&) = delete;
  InputSimulator& operator=(const InputSimulator&) = delete;

  // Each sends its events in one batch. Error: "simulating input failed: (" + detail + ")".
  Status key(InputKey key, KeyDirection direction);
  Status button(MouseButton button, KeyDirection direction);
  Status scroll(std::int32_t notches);
  Status move_absolute(std::int32_t x, std::int32_t y);
  // The text, one character event each; a tab is the Tab key, a line feed the Enter key, each
  // once. Error, with nothing sent, for a text holding NUL.
  Status text(std::string_view text);

 private:
  Status send(const std::vector<platform::InputEvent>& events);

  platform::Input& input_;
  bool release_when_dropped_;
  std::vector<InputKey> held_;
};

// The input skills' commands. Each answers null or the texts of its Part.
Status input_mouse_move(platform::Input& input, std::int32_t x, std::int32_t y);
Status input_mouse_click(platform::Input& input, std::string_view button);
Status input_mouse_double_click(platform::Input& input, const DesktopSettings& settings, std::string_view button);
Status input_mouse_scroll(platform::Input& input, std::string_view direction, std::int32_t amount);
Status input_type(platform::Input& input, std::string_view text);
Status input_key_tap(platform::Input& input, std::string_view key_name);
Status input_hold_key(platform::Input& input, std::string_view key_name, std::string_view action);
Status input_shortcut(platform::Input& input, const std::vector<std::string>& modifiers, std::string_view key);

// The raw input commands: true or their error text.
Result<bool> cmd_mouse_move_absolute(platform::Input& input, std::int32_t x, std::int32_t y);
Result<bool> cmd_mouse_click(platform::Input& input, std::string_view button);
Result<bool> cmd_keyboard_type_text(platform::Input& input, std::string_view text);

}  // namespace orbitane::desktop
