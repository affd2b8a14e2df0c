#pragma once
#include <filesystem>
#include <functional>
#include <string>

namespace orbitane::shell {

enum class TrayEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  double x = 0;  // physical screen pixels
  double y = 0;
};

class TrayIcon;
using TrayHandler = std::function<void(TrayIcon&, const TrayEvent&)>;

struct TrayConfig {
  std::filesystem::path icon;
  std::string tooltip;
  TrayHandler on_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const TrayConfig& config() const = 0;
};

}  // namespace orbitane::shell
