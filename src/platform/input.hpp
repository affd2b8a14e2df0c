#pragma once
// Keyboard and mouse input injected into the desktop, as if a person typed and clicked.
#include <cstdint>
#include <span>

#include "core/result.hpp"

namespace orbitane::platform {

// The keys that have a name (the rest are known by the character they carry).
enum class NamedKey : std::uint8_t {
  alt, backspace, control, delete_key, down, end, enter, escape,
  f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
  home, left, page_down, page_up, right, shift, space, tab, up, meta,
};

// One key: a named key, or the key that carries a character.
struct Key {
  bool named = false;
  NamedKey name = NamedKey::alt;  // when named
  char32_t character = 0;         // when not named
  static constexpr Key of(NamedKey k) { return {true, k, 0}; }
  static constexpr Key of(char32_t c) { return {false, NamedKey::alt, c}; }
  friend constexpr bool operator==(const Key& a, const Key& b) {
    return a.named == b.named && (a.named ? a.name == b.name : a.character == b.character);
  }
};

enum class MouseButton : std::uint8_t { left, middle, right };

struct InputEvent {
  enum class Type : std::uint8_t {
    key_down,     // `key` goes down (a character key: the key that carries it, no modifier added)
    key_up,       // `key` comes up
    text,         // `character` is typed, with whatever modifier it needs
    button_down,  // `button` goes down where the pointer is
    button_up,
    wheel,        // the vertical wheel turns `amount` notches; positive turns away (content scrolls up)
    move,         // the pointer moves to (`x`, `y`) on the virtual desktop
  };
  Type type = Type::key_down;
  Key key;
  char32_t character = 0;
  MouseButton button = MouseButton::left;
  std::int32_t x = 0, y = 0;
  std::int32_t amount = 0;

  static InputEvent key_down(Key k) { return {Type::key_down, k}; }
  static InputEvent key_up(Key k) { return {Type::key_up, k}; }
  static InputEvent text(char32_t c) { return {Type::text, {}, c}; }
  static InputEvent button_down(MouseButton b) { return {Type::button_down, {}, 0, b}; }
  static InputEvent button_up(MouseButton b) { return {Type::button_up, {}, 0, b}; }
  static InputEvent wheel(std::int32_t notches) { return {Type::wheel, {}, 0, MouseButton::left, 0, 0, notches}; }
  static InputEvent move(std::int32_t x, std::int32_t y) { return {Type::move, {}, 0, MouseButton::left, x, y}; }
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// The virtual desktop: the rectangle that absolute pointer moves address.
struct ScreenBounds {
  std::int32_t left = 0, top = 0;
  std::int32_t width = 0, height = 0;
};

class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  virtual ~Input() = default;

  // Sends the events in order, as one batch that other batches of this service do not interleave
  // with. Returns how many were carried out: all of them, or fewer when the desktop refused the
  // rest. Error, with nothing sent: the desktop cannot be reached, or an event cannot be sent at
  // all (a NUL character). Safe to call from several threads at once.
  virtual Result<std::size_t> send(std::span<const InputEvent> events) = 0;

  // The virtual desktop's rectangle. Error: the desktop cannot be reached. Thread-safe.
  virtual Result<ScreenBounds> screen() = 0;
};

}  // namespace orbitane::platform
