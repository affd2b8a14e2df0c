#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/menu.hpp"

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
// The entries of a tray icon's menu as they are when it opens.
using TrayMenu = std::function<std::vector<MenuEntry>()>;

struct TrayConfig {
  std::filesystem::path icon;
  std::string tooltip;
  TrayHandler on_event;
};

// A tray icon. The changes are thread-safe; a removed icon refuses them.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const TrayConfig& config() const = 0;
  // An image file; empty (or one that cannot be read): the application's icon.
  virtual Status set_icon(const std::filesystem::path& icon) = 0;
  virtual Status set_tooltip(const std::string& text) = 0;
  virtual Status set_title(const std::string& text) = 0;
  virtual Status set_visible(bool visible) = 0;
  // The menu a right click opens (a left one too with `on_left_click`); none: clicks only reach the
  // handler. `chosen` hears of the entry picked.
  virtual Status set_menu(TrayMenu entries, MenuChosen chosen) = 0;
  virtual Status set_menu_on_left_click(bool on_left_click) = 0;
  // Takes the icon off the desktop for good.
  virtual Status remove() = 0;
};

}  // namespace orbitane::shell
