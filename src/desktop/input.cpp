/*
 * Turns key and button names into input events and hands them in batches to the platform's input
 * service. The `input_` commands go through a short-lived InputSimulator, whose send() treats a
 * short count as a failure and whose destructor lets go of keys still held; the `cmd_` functions
 * build their events themselves, call the service directly and word their own errors. Names are
 * resolved before anything is sent, so an unknown key leaves the keyboard untouched.
 */
#include "desktop/input.hpp"

#include <algorithm>
#include <thread>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace orbitane::desktop {
namespace {

using platform::InputEvent;
using platform::NamedKey;

constexpr std::string_view kNotAllSent = "not all input events were sent. they may have been blocked by UIPI";

struct NamedEntry {
  std::string_view name;
  NamedKey key;
};

// Searched with a lower-cased name, so an entry written with a capital would never match. Several
// names may share one key: "esc" and "escape" give the same.
constexpr NamedEntry kNames[] = {
    {"alt", NamedKey::alt},         {"backspace", NamedKey::backspace}, {"ctrl", NamedKey::control},
    {"control", NamedKey::control}, {"delete", NamedKey::delete_key},   {"down", NamedKey::down},
    {"downarrow", NamedKey::down},  {"end", NamedKey::end},             {"enter", NamedKey::enter},
    {"return", NamedKey::enter},    {"esc", NamedKey::escape},          {"escape", NamedKey::escape},
    {"f1", NamedKey::f1},           {"f2", NamedKey::f2},               {"f3", NamedKey::f3},
    {"f4", NamedKey::f4},           {"f5", NamedKey::f5},               {"f6", NamedKey::f6},
    {"f7", NamedKey::f7},           {"f8", NamedKey::f8},               {"f9", NamedKey::f9},
    {"f10", NamedKey::f10},         {"f11", NamedKey::f11},             {"f12", NamedKey::f12},
    {"home", NamedKey::home},       {"left", NamedKey::left},           {"leftarrow", NamedKey::left},
    {"pagedown", NamedKey::page_down}, {"pageup", NamedKey::page_up},   {"right", NamedKey::right},
    {"rightarrow", NamedKey::right}, {"shift", NamedKey::shift},        {"space", NamedKey::space},
    {"tab", NamedKey::tab},         {"up", NamedKey::up},               {"uparrow", NamedKey::up},
    {"win", NamedKey::meta},        {"meta", NamedKey::meta},           {"command", NamedKey::meta},
};
// A deliberate change to the table has to change this count too.
static_assert(std::size(kNames) == 39);

Status input_error(std::string_view detail) { return fail("simulating input failed: ({})", detail); }

}  // namespace

std::optional<InputKey> key_from_name(std::string_view name) {
  std::string lower = utf8::to_lower(name);
  for (const auto& e : kNames) {
    if (e.name == lower) return InputKey::of(e.key);
  }
  // The table is tried first, then the original spelling is used, so "A" stays 'A' while "F5"
  // finds f5. The cast through unsigned char keeps a byte such as 0xE9 from being sign-extended
  // into a huge code point. An empty name, or one character of several UTF-8 bytes, falls through
  // to nothing.
  if (name.size() == 1) return InputKey::of(static_cast<char32_t>(static_cast<unsigned char>(name[0])));
  return std::nullopt;
}

MouseButton button_from_name(std::string_view name) {
  std::string lower = utf8::to_lower(name);
  if (lower == "middle") return MouseButton::middle;
  if (lower == "right") return MouseButton::right;
  return MouseButton::left;
}

InputSimulator::~InputSimulator() {
  if (!release_when_dropped_) return;
  // Newest first, as a person lets go.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    // One send per key, with its result dropped, so a failed release does not keep the remaining
    // keys from being let go.
    InputEvent up = InputEvent::key_up(*it);
    (void)input_.send({&up, 1});
  }
}

Status InputSimulator::send(const std::vector<InputEvent>& events) {
  auto sent = input_.send(events);
  if (!sent) return input_error(sent.error());
  // A partial batch is an error although its first events may already have taken effect: a click
  // is two events, and a count of 1 fails here.
  if (*sent != events.size()) return input_error(kNotAllSent);
  return {};
}

// A click passes both tests and sends down then up in one batch; press and release each skip one
// half.
Status InputSimulator::key(InputKey k, KeyDirection d) {
  std::vector<InputEvent> ev;
  if (d != KeyDirection::release) ev.push_back(InputEvent::key_down(k));
  if (d != KeyDirection::press) ev.push_back(InputEvent::key_up(k));
  Status st = send(ev);
  // Recorded even when the send failed, since the key may be down all the same; the destructor
  // then releases it. A click is not recorded, as it carries its own release.
  if (d == KeyDirection::press) held_.push_back(k);
  if (d == KeyDirection::release) std::erase(held_, k);
  return st;
}

// Unlike keys, a pressed button is not remembered, so dropping the simulator does not release it.
Status InputSimulator::button(MouseButton b, KeyDirection d) {
  std::vector<InputEvent> ev;
  if (d != KeyDirection::release) ev.push_back(InputEvent::button_down(b));
  if (d != KeyDirection::press) ev.push_back(InputEvent::button_up(b));
  return send(ev);
}

Status InputSimulator::scroll(std::int32_t notches) { return send({InputEvent::wheel(notches)}); }

// The screen is queried only to confirm that it has a usable size; the coordinates are passed on
// unclamped.
Status InputSimulator::move_absolute(std::int32_t x, std::int32_t y) {
  auto screen = input_.screen();
  if (!screen) return input_error(screen.error());
  if (screen->width <= 0 || screen->height <= 0) return input_error("could not get the dimensions of the screen");
  return send({InputEvent::move(x, y)});
}

Status InputSimulator::text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return fail_text("the text holds a NUL character, which cannot be typed; nothing was typed");
  }
  // With "a\r\nb" the loop yields three events: a, line feed, b. A carriage return with no line
  // feed after it is sent as it stands.
  std::vector<InputEvent> ev;
  auto cps = utf8::decode(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    // A carriage return before a line feed is one line end: one Enter.
    if (cps[i] == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') continue;
    ev.push_back(InputEvent::text(cps[i]));
  }
  if (ev.empty()) return {};
  return send(ev);
}

Status input_mouse_move(platform::Input& input, std::int32_t x, std::int32_t y) {
  return InputSimulator(input).move_absolute(x, y);
}

Status input_mouse_click(platform::Input& input, std::string_view button) {
  return InputSimulator(input).button(button_from_name(button), KeyDirection::click);
}

// Two separate sends with the configured pause between them; if the first fails, the second click
// is not attempted.
Status input_mouse_double_click(platform::Input& input, const DesktopSettings& settings, std::string_view button) {
  InputSimulator sim(input);
  MouseButton b = button_from_name(button);
  if (auto st = sim.button(b, KeyDirection::click); !st) return st;
  std::this_thread::sleep_for(settings.double_click_pause);
  return sim.button(b, KeyDirection::click);
}

// The sign is worked out in 64 bits because negating INT32_MIN overflows 32: scrolling down by
// -2147483648 gives 2147483648, which is clamped to 2147483647.
Status input_mouse_scroll(platform::Input& input, std::string_view direction, std::int32_t amount) {
  // Up turns the wheel away from the user; anything else toward. A negative amount turns back.
  std::int64_t notches = utf8::to_lower(direction) == "up" ? std::int64_t{amount} : -std::int64_t{amount};
  (void)InputSimulator(input).scroll(static_cast<std::int32_t>(std::clamp<std::int64_t>(notches, INT32_MIN, INT32_MAX)));
  return {};
}

Status input_type(platform::Input& input, std::string_view text) {
  // Checked here as well as in text(), whose result is dropped below; without this the caller
  // would not hear of the refusal.
  if (text.find('\0') != std::string_view::npos) {
    return fail_text("the text holds a NUL character, which cannot be typed; nothing was typed");
  }
  (void)InputSimulator(input).text(text);
  return {};
}

Status input_key_tap(platform::Input& input, std::string_view key_name) {
  auto key = key_from_name(key_name);
  if (!key) return fail("Unsupported key: {}", key_name);
  return InputSimulator(input).key(*key, KeyDirection::click);
}

// Press and release come as separate calls with separate simulators, so nothing here remembers
// that a key is down; the caller has to send the matching release.
Status input_hold_key(platform::Input& input, std::string_view key_name, std::string_view action) {
  auto key = key_from_name(key_name);
  if (!key) return fail("不支持的键名: \"{}\"，支持: shift/ctrl/alt/win/enter/tab/space 等", key_name);
  std::string a = utf8::to_lower(action);
  // The key stays down after the command: this simulator lets go of nothing when it goes.
  InputSimulator sim(input, false);
  if (a == "press") return sim.key(*key, KeyDirection::press);
  if (a == "release") return sim.key(*key, KeyDirection::release);
  return fail("不支持的 action: \"{}\"，只支持 \"press\" 或 \"release\"", action);
}

// For ctrl and shift with t the order is ctrl down, shift down, t down and up, shift up, ctrl up.
// Only unknown names are reported; the results of the sends are not.
Status input_shortcut(platform::Input& input, const std::vector<std::string>& modifiers, std::string_view key) {
  std::vector<InputKey> mods;
  for (const auto& m : modifiers) {
    auto k = key_from_name(m);
    if (!k) return fail("Unsupported modifier: {}", m);
    mods.push_back(*k);
  }
  auto base = key_from_name(key);
  if (!base) return fail("Unsupported base key: {}", key);
  InputSimulator sim(input);
  for (const auto& m : mods) (void)sim.key(m, KeyDirection::press);
  (void)sim.key(*base, KeyDirection::click);
  // Each release also takes the key off the simulator's held list, so its destructor has nothing
  // left to send.
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) (void)sim.key(*it, KeyDirection::release);
  return {};
}

Result<bool> cmd_mouse_move_absolute(platform::Input& input, std::int32_t x, std::int32_t y) {
  auto s = input.screen();
  if (!s || s->width <= 0 || s->height <= 0) return fail_text("无法获取虚拟桌面尺寸");
  log::outf("[InputSim] 虚拟桌面: left={}, top={}, width={}, height={} | 目标坐标: ({}, {})", s->left, s->top, s->width,
            s->height, x, y);
  // The pointer moves in virtual-desktop pixels here: there is no 0..65535 scale to map onto.
  InputEvent move = InputEvent::move(x, y);
  auto sent = input.send({&move, 1});
  if (!sent || *sent != 1) return fail_text("模拟鼠标移动失败");
  return true;
}

// The match is exact: only "right" in lower case picks the right button, and any other text the
// left one.
Result<bool> cmd_mouse_click(platform::Input& input, std::string_view button) {
  MouseButton b = button == "right" ? MouseButton::right : MouseButton::left;
  InputEvent ev[] = {InputEvent::button_down(b), InputEvent::button_up(b)};
  auto sent = input.send(ev);
  if (!sent || *sent != 2) return fail("鼠标 {} 点击注入失败", button);
  return true;
}

// Every decoded character becomes an event, including a carriage return before a line feed, which
// InputSimulator::text would skip. Empty text succeeds without a send.
Result<bool> cmd_keyboard_type_text(platform::Input& input, std::string_view text) {
  std::vector<InputEvent> ev;
  for (char32_t c : utf8::decode(text)) ev.push_back(InputEvent::text(c));
  if (ev.empty()) return true;
  auto sent = input.send(ev);
  if (!sent || *sent != ev.size()) return fail_text("键盘文本注入失败");
  return true;
}

}  // namespace orbitane::desktop
