// Input through XTEST. Keys are found in the server's keyboard mapping; a character the mapping
// lacks is typed through a spare (unmapped) key code that is given the character for the moment
// and emptied again afterwards.
#include <X11/keysym.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/linux/x11_display.hpp"

namespace orbitane::platform {
namespace {

using x11::Reply;

constexpr std::uint8_t kButtonLeft = 1, kButtonMiddle = 2, kButtonRight = 3;
constexpr std::uint8_t kWheelAway = 4, kWheelToward = 5;

xcb_keysym_t named_keysym(NamedKey k) {
  switch (k) {
    case NamedKey::alt: return XK_Alt_L;
    case NamedKey::backspace: return XK_BackSpace;
    case NamedKey::control: return XK_Control_L;
    case NamedKey::delete_key: return XK_Delete;
    case NamedKey::down: return XK_Down;
    case NamedKey::end: return XK_End;
    case NamedKey::enter: return XK_Return;
    case NamedKey::escape: return XK_Escape;
    case NamedKey::home: return XK_Home;
    case NamedKey::left: return XK_Left;
    case NamedKey::page_down: return XK_Next;
    case NamedKey::page_up: return XK_Prior;
    case NamedKey::right: return XK_Right;
    case NamedKey::shift: return XK_Shift_L;
    case NamedKey::space: return XK_space;
    case NamedKey::tab: return XK_Tab;
    case NamedKey::up: return XK_Up;
    case NamedKey::meta: return XK_Super_L;
    default: break;
  }
  return XK_F1 + (static_cast<int>(k) - static_cast<int>(NamedKey::f1));
}

// The keysym that produces a character: control characters that have a key of their own are
// that key, Latin-1 is its own keysym, everything else the Unicode keysym.
xcb_keysym_t char_keysym(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000u | c;
}

struct Keymap {
  std::uint8_t min = 8, max = 255, per = 0;
  std::vector<xcb_keysym_t> syms;
  xcb_keysym_t at(std::uint8_t code, std::uint8_t col) const {
    if (code < min || code > max || col >= per) return 0;
    return syms[static_cast<std::size_t>(code - min) * per + col];
  }
};

Result<Keymap> read_keymap(const x11::Connection& x) {
  const xcb_setup_t* s = xcb_get_setup(x.c);
  Keymap m;
  m.min = s->min_keycode;
  m.max = s->max_keycode;
  Reply<xcb_get_keyboard_mapping_reply_t> r(xcb_get_keyboard_mapping_reply(
      x.c, xcb_get_keyboard_mapping(x.c, m.min, static_cast<std::uint8_t>(m.max - m.min + 1)), nullptr));
  if (!r) return fail_text("the display did not give its keyboard mapping");
  m.per = r->keysyms_per_keycode;
  const xcb_keysym_t* k = xcb_get_keyboard_mapping_keysyms(r.get());
  m.syms.assign(k, k + xcb_get_keyboard_mapping_keysyms_length(r.get()));
  return m;
}

struct Found {
  std::uint8_t code = 0;
  bool shifted = false;  // the keysym is on the key's shifted level
};

// The keysym on a key's shifted level: a key with only its lower-case letter stands for the
// capital too.
std::optional<xcb_keysym_t> shifted_keysym(const Keymap& m, std::uint8_t code) {
  xcb_keysym_t lower = m.at(code, 0), upper = m.at(code, 1);
  if (upper == 0 && lower >= 'a' && lower <= 'z') upper = lower - 'a' + 'A';
  if (upper == 0) return std::nullopt;
  return upper;
}

std::vector<std::uint8_t> spare_codes(const Keymap& m) {
  std::vector<std::uint8_t> out;
  for (int code = m.min; code <= m.max; ++code) {
    bool empty = true;
    for (std::uint8_t col = 0; col < m.per && empty; ++col) empty = m.at(static_cast<std::uint8_t>(code), col) == 0;
    if (empty) out.push_back(static_cast<std::uint8_t>(code));
  }
  return out;
}

// Types one batch. Characters the keymap lacks are typed through the spare codes in rounds: a
// round gives the spare codes the characters it needs (two per code, the second on the shifted
// level, so that each change of the mapping serves two characters), sends its events, and lets
// programs read that mapping before the next round overwrites it. Every change of the mapping
// makes every program on the display read it again, so the batch changes it as rarely as it can:
// codes that lie next to each other change in one request, and the codes come back empty once,
// after the last round.
class Typist {
 public:
  Typist(const x11::Connection& x, const Keymap& map, std::chrono::milliseconds settle)
      : x_(x), map_(map), spares_(spare_codes(map)), settle_(settle) {
    // The keys by keysym: an unshifted place before a shifted one, then the lowest code.
    for (int code = map.min; code <= map.max; ++code) {
      auto c = static_cast<std::uint8_t>(code);
      if (xcb_keysym_t ks = map.at(c, 0)) keys_.emplace(ks, Found{c, false});
    }
    for (int code = map.min; code <= map.max; ++code) {
      auto c = static_cast<std::uint8_t>(code);
      if (auto f = shifted_keysym(map, c)) keys_.emplace(*f, Found{c, true});
    }
    if (auto it = keys_.find(XK_Shift_L); it != keys_.end() && !it->second.shifted) shift_ = it->second.code;
    width_ = std::max<std::uint8_t>(map.per, 2);
  }

  // Sends the events; how many were carried out.
  std::size_t type(std::span<const InputEvent> events) {
    std::size_t i = 0;
    std::optional<std::size_t> failed_at;
    while (i < events.size()) {
      // The events of this round: as many as the spare codes can serve.
      std::size_t j = i;
      for (; j < events.size(); ++j) {
        if (!plan(events[j])) break;
      }
      if (j == i) {  // not even this one event on its own
        failed_at = i;
        break;
      }
      lend();
      for (std::size_t k = i; k < j; ++k) send_event(events[k], k);
      i = j;
      if (i < events.size()) {
        settle();
        next_round();
      }
    }
    give_back();
    // The events went unchecked (a reply per event would cost more than the typing): the errors
    // of refused ones are among the events by now. Mapping notices are there too; nobody else
    // reads this connection's events.
    x11::sync(x_);
    while (xcb_generic_event_t* ev = xcb_poll_for_event(x_.c)) {
      if (ev->response_type == 0) {
        auto seq = reinterpret_cast<xcb_generic_error_t*>(ev)->full_sequence;
        auto it = std::lower_bound(sent_.begin(), sent_.end(), std::pair{seq, std::size_t{0}},
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
        if (it != sent_.end() && it->first == seq && (!failed_at || it->second < *failed_at)) failed_at = it->second;
      }
      std::free(ev);
    }
    return failed_at ? *failed_at : events.size();
  }

 private:
  struct Code {
    std::uint8_t code;
    xcb_keysym_t level[2] = {0, 0};
    bool pairable = false;  // a text character on the first level, the second still free
  };

  static std::optional<xcb_keysym_t> keysym_of(const InputEvent& e) {
    using T = InputEvent::Type;
    if (e.type == T::key_down || e.type == T::key_up) {
      return e.key.named ? named_keysym(e.key.name) : char_keysym(e.key.character);
    }
    if (e.type == T::text) return char_keysym(e.character);
    return std::nullopt;
  }

  // Finds the key for the event's keysym, or a place for it on a spare code in this round.
  // False when the round has no room left (or the keysym cannot be typed at all).
  bool plan(const InputEvent& e) {
    auto ks = keysym_of(e);
    if (!ks) return true;
    bool text = e.type == InputEvent::Type::text;
    if (auto f = keys_.find(*ks); f != keys_.end()) return !(text && f->second.shifted && shift_ == 0);
    if (auto it = lent_.find(*ks); it != lent_.end() && (text || !it->second.shifted)) return true;
    // A character typed as text may take the shifted level of a code another one holds.
    if (text && shift_ != 0) {
      for (auto& c : round_) {
        if (!c.pairable) continue;
        c.level[1] = *ks;
        c.pairable = false;
        lent_[*ks] = Found{c.code, true};
        return true;
      }
    }
    if (round_.size() == spares_.size()) return false;
    Code c{spares_[round_.size()]};
    c.level[0] = *ks;
    // A key pressed on its own carries its character on both levels: Shift does not change it.
    if (text) c.pairable = true;
    else c.level[1] = *ks;
    round_.push_back(c);
    lent_[*ks] = Found{c.code, false};
    return true;
  }

  // Writes the round's codes into the mapping, neighbours in one request.
  void lend() {
    std::vector<xcb_keysym_t> syms;
    for (std::size_t a = 0; a < round_.size();) {
      std::size_t b = a + 1;
      while (b < round_.size() && round_[b].code == round_[b - 1].code + 1) ++b;
      syms.assign((b - a) * width_, 0);
      for (std::size_t k = a; k < b; ++k) {
        syms[(k - a) * width_] = round_[k].level[0];
        syms[(k - a) * width_ + 1] = round_[k].level[1];
        used_ = std::max(used_, k + 1);
      }
      xcb_change_keyboard_mapping(x_.c, static_cast<std::uint8_t>(b - a), round_[a].code, width_, syms.data());
      a = b;
    }
  }

  void next_round() {
    round_.clear();
    lent_.clear();
  }

  // The events sent so far are handled by the server, and programs had the time to read the
  // mapping they were told about before it changes again.
  void settle() {
    x11::sync(x_);
    std::this_thread::sleep_for(settle_);
  }

  // Empties every spare code a round used.
  void give_back() {
    if (used_ == 0) return;
    settle();
    std::vector<xcb_keysym_t> none;
    for (std::size_t a = 0; a < used_;) {
      std::size_t b = a + 1;
      while (b < used_ && spares_[b] == spares_[b - 1] + 1) ++b;
      none.assign((b - a) * map_.per, 0);
      xcb_change_keyboard_mapping(x_.c, static_cast<std::uint8_t>(b - a), spares_[a], map_.per, none.data());
      a = b;
    }
    used_ = 0;
  }

  void fake(std::size_t at, std::uint8_t type, std::uint8_t detail, std::int16_t rx = 0, std::int16_t ry = 0) {
    sent_.emplace_back(
        xcb_test_fake_input(x_.c, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? x_.root : 0, rx, ry, 0)
            .sequence,
        at);
  }

  // Where plan() put the keysym.
  Found key_for(xcb_keysym_t ks) const {
    if (auto f = keys_.find(ks); f != keys_.end()) return f->second;
    return lent_.at(ks);
  }

  void send_event(const InputEvent& e, std::size_t at) {
    using T = InputEvent::Type;
    switch (e.type) {
      case T::key_down:
      case T::key_up: {
        Found k = key_for(*keysym_of(e));
        fake(at, e.type == T::key_down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, k.code);
        break;
      }
      case T::text: {
        Found k = key_for(*keysym_of(e));
        if (k.shifted) fake(at, XCB_KEY_PRESS, shift_);
        fake(at, XCB_KEY_PRESS, k.code);
        fake(at, XCB_KEY_RELEASE, k.code);
        if (k.shifted) fake(at, XCB_KEY_RELEASE, shift_);
        break;
      }
      case T::button_down:
      case T::button_up: {
        std::uint8_t b = e.button == MouseButton::right    ? kButtonRight
                         : e.button == MouseButton::middle ? kButtonMiddle
                                                           : kButtonLeft;
        fake(at, e.type == T::button_down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b);
        break;
      }
      case T::wheel: {
        std::uint8_t b = e.amount > 0 ? kWheelAway : kWheelToward;
        std::int64_t n = e.amount > 0 ? std::int64_t{e.amount} : -std::int64_t{e.amount};
        for (std::int64_t i = 0; i < n; ++i) {
          fake(at, XCB_BUTTON_PRESS, b);
          fake(at, XCB_BUTTON_RELEASE, b);
        }
        break;
      }
      case T::move:
        fake(at, XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(std::clamp<std::int32_t>(e.x, -32768, 32767)),
             static_cast<std::int16_t>(std::clamp<std::int32_t>(e.y, -32768, 32767)));
        break;
    }
  }

  const x11::Connection& x_;
  const Keymap& map_;
  std::vector<std::uint8_t> spares_;
  std::chrono::milliseconds settle_;
  std::uint8_t shift_ = 0;
  std::uint8_t width_ = 2;
  std::unordered_map<xcb_keysym_t, Found> keys_;  // the keymap's own keys
  std::vector<Code> round_;                 // the spare codes of this round, in code order
  std::map<xcb_keysym_t, Found> lent_;      // where this round's characters are
  std::size_t used_ = 0;                    // spare codes given a mapping in any round
  std::vector<std::pair<std::uint32_t, std::size_t>> sent_;  // request's sequence number, its event
};

class X11Input final : public Input {
 public:
  X11Input(std::shared_ptr<X11Display> d, std::chrono::milliseconds settle) : display_(std::move(d)), settle_(settle) {}

  Result<ScreenBounds> screen() override {
    auto conn = display_->connection();
    if (!conn) return fail_text(conn.error());
    return ScreenBounds{0, 0, (*conn)->screen->width_in_pixels, (*conn)->screen->height_in_pixels};
  }

  Result<std::size_t> send(std::span<const InputEvent> events) override {
    for (const auto& e : events) {
      if (e.type == InputEvent::Type::text && e.character == 0) {
        return fail_text("a NUL character cannot be typed");
      }
    }
    auto conn = display_->connection();
    if (!conn) return fail_text(conn.error());
    const x11::Connection& x = **conn;
    if (!x.xtest) return fail_text("the display cannot take injected input (no XTEST extension)");
    std::lock_guard lk(mu_);
    auto map = read_keymap(x);
    if (!map) return fail_text(map.error());
    std::size_t done = Typist(x, *map, settle_).type(events);
    if (x.broken()) return fail_text("the display connection broke");
    return done;
  }

 private:
  std::shared_ptr<X11Display> display_;
  std::chrono::milliseconds settle_;
  std::mutex mu_;  // one batch at a time: batches share the spare key codes
};

}  // namespace

std::shared_ptr<Input> make_linux_input(std::shared_ptr<X11Display> display) {
  auto settle = display->options().remap_settle;
  return std::make_shared<X11Input>(std::move(display), settle);
}

}  // namespace orbitane::platform
