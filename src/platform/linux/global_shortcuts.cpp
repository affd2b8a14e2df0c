/*
 * Turns shortcut texts into X11 key grabs and calls a handler when a grabbed key goes down or up.
 * register_shortcut() parses the text, lets connect() provide the connection and the reader
 * thread, finds the key code and enters the combination in held_ once the server has accepted the
 * grabs. The thread runs read_events(), which passes key events to fire(), and fire() looks up the
 * handler in held_, so handlers run on the reader thread. mu_ guards held_ between that thread and
 * the callers; wake_ tells the thread to stop.
 */
#include "platform/linux/global_shortcuts.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "platform/linux/x11_display.hpp"

namespace orbitane::platform {
namespace {

constexpr std::uint16_t kLock = XCB_MOD_MASK_LOCK;
constexpr std::uint16_t kNumLock = XCB_MOD_MASK_2;
// A grab matches its modifiers exactly, so each lock state needs a grab of its own: Control (4) is
// grabbed as 4, 6, 20 and 22.
constexpr std::uint16_t kIgnored[] = {0, kLock, kNumLock, kLock | kNumLock};

class LinuxGlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit LinuxGlobalShortcuts(std::shared_ptr<X11Display> display) : display_(std::move(display)) {}
  ~LinuxGlobalShortcuts() override {
    // The thread polls wake_ and uses the members, so it is joined before wake_ is closed and the
    // members go. It is joinable even if it has already returned by itself.
    if (reader_.joinable()) {
      std::uint64_t one = 1;
      (void)::write(wake_, &one, sizeof one);
      reader_.join();
    }
    if (wake_ >= 0) ::close(wake_);
  }

  Status register_shortcut(std::string_view shortcut, ShortcutHandler handler) override {
    auto keys = parse_shortcut(shortcut);
    if (!keys) return fail_text(keys.error());
    std::lock_guard lk(mu_);
    // Compared as parsed keys, so two spellings of one combination count as the same.
    if (held_.contains(*keys)) return fail("{} is already registered", shortcut);
    auto conn = connect();
    if (!conn) return fail_text(conn.error());
    auto code = keycode(*conn, keys->keysym);
    if (!code) return fail("{} has no key on this keyboard", shortcut);
    const xcb_connection_t* c = (*conn)->c;
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t extra : kIgnored) {
      cookies.push_back(xcb_grab_key_checked(const_cast<xcb_connection_t*>(c), 1, (*conn)->root,
                                             static_cast<std::uint16_t>(keys->modifiers | extra), *code,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    // All four requests are sent before the first answer is awaited. The returned error belongs to
    // the caller, hence the free().
    for (auto ck : cookies) {
      if (auto* e = xcb_request_check(const_cast<xcb_connection_t*>(c), ck)) {
        refused = true;
        std::free(e);
      }
    }
    if (refused) {
      // Some of the four grabs may have succeeded; they are given back so that a refused shortcut
      // leaves nothing grabbed. Grabs of other clients are not affected.
      ungrab(**conn, *code, keys->modifiers);
      return fail("{} is taken by another program", shortcut);
    }
    held_[*keys] = Held{*code, std::move(handler)};
    return {};
  }

  Status unregister(std::string_view shortcut) override {
    auto keys = parse_shortcut(shortcut);
    if (!keys) return fail_text(keys.error());
    std::lock_guard lk(mu_);
    auto it = held_.find(*keys);
    // Unregistering a shortcut that is not held succeeds.
    if (it == held_.end()) return {};
    if (conn_) ungrab(*conn_, it->second.code, keys->modifiers);
    held_.erase(it);
    return {};
  }

  void unregister_all() override {
    std::lock_guard lk(mu_);
    for (auto& [keys, h] : held_) {
      if (conn_) ungrab(*conn_, h.code, keys.modifiers);
    }
    held_.clear();
  }

  bool is_registered(std::string_view shortcut) const override {
    auto keys = parse_shortcut(shortcut);
    if (!keys) return false;
    std::lock_guard lk(mu_);
    return held_.contains(*keys);
  }

 private:
  struct Held {
    xcb_keycode_t code;
    ShortcutHandler handler;
  };

  static void ungrab(x11::Connection& x, xcb_keycode_t code, unsigned modifiers) {
    for (std::uint16_t extra : kIgnored) {
      xcb_ungrab_key(x.c, code, x.root, static_cast<std::uint16_t>(modifiers | extra));
    }
    // Nothing waits for a reply here, so without the flush the requests could stay in xcb's output
    // buffer.
    xcb_flush(x.c);
  }

  // The first key code whose unshifted or shifted level produces `keysym`.
  static std::optional<xcb_keycode_t> keycode(const std::shared_ptr<x11::Connection>& x, unsigned keysym) {
    const xcb_setup_t* setup = xcb_get_setup(x->c);
    const std::uint8_t min = setup->min_keycode, max = setup->max_keycode;
    x11::Reply<xcb_get_keyboard_mapping_reply_t> r(xcb_get_keyboard_mapping_reply(
        x->c, xcb_get_keyboard_mapping(x->c, min, static_cast<std::uint8_t>(max - min + 1)), nullptr));
    if (!r) return std::nullopt;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    const int per = r->keysyms_per_keycode;
    // The unshifted level is searched over all keys first, so a key that gives the symbol directly
    // wins over one that needs Shift.
    for (int level = 0; level < std::min(per, 2); ++level) {
      for (int c = min; c <= max; ++c) {
        // The table holds `per` symbols for each key code, starting at `min`: with min 8 and per
        // 7, code 38 at level 1 is entry 30 * 7 + 1 = 211.
        xcb_keysym_t s = syms[(c - min) * per + level];
        // Letters: the key of "x" is the key of "X".
        if (s == keysym || (keysym >= 'a' && keysym <= 'z' && s == keysym - 32)) return static_cast<xcb_keycode_t>(c);
      }
    }
    return std::nullopt;
  }

  // Opens the connection and starts the reader, once. Under mu_.
  Result<std::shared_ptr<x11::Connection>> connect() {
    if (conn_ && !conn_->broken()) return conn_;
    auto c = x11::open_connection(display_->options().display);
    if (!c) return fail_text(c.error());
    if (reader_.joinable()) {
      std::uint64_t one = 1;
      (void)::write(wake_, &one, sizeof one);
      // The reader may be waiting for mu_ in fire(); joining it with the lock held would deadlock.
      mu_.unlock();
      reader_.join();
      mu_.lock();
    }
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The reader leaves wake_ unread when it stops, so the count is cleared here or the new reader
    // would stop at once. The descriptor is non-blocking, so an empty one does not hang.
    std::uint64_t drain = 0;
    (void)::read(wake_, &drain, sizeof drain);
    conn_ = *c;
    // The thread holds its own reference, which keeps its connection alive while it reads,
    // whatever happens to conn_.
    reader_ = std::thread([this, conn = conn_] { read_events(conn); });
    return conn_;
  }

  void read_events(std::shared_ptr<x11::Connection> x) {
    pollfd fds[2] = {{xcb_get_file_descriptor(x->c), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      // Events xcb has already read sit in its own queue, where poll() on the socket cannot see
      // them, so the queue is emptied before waiting.
      while (xcb_generic_event_t* e = xcb_poll_for_event(x->c)) {
        const std::uint8_t type = e->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
          // Lock bits and the mouse button bits above 0xff are dropped: Control with Caps Lock and
          // Num Lock arrives as 22 and becomes 4.
          fire(k->detail, k->state & ~(kLock | kNumLock) & 0xff, type == XCB_KEY_PRESS);
        }
        std::free(e);
      }
      if (xcb_connection_has_error(x->c)) return;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
    }
  }

  void fire(xcb_keycode_t code, unsigned state, bool pressed) {
    ShortcutHandler h;
    {
      std::lock_guard lk(mu_);
      for (auto& [keys, held] : held_) {
        if (held.code == code && keys.modifiers == (state & (1 | 4 | 8 | 64))) h = held.handler;
      }
    }
    // Called on a copy and without mu_, so a handler can itself call unregister() without
    // deadlock.
    if (h) h(pressed ? ShortcutState::pressed : ShortcutState::released);
  }

  std::shared_ptr<X11Display> display_;
  mutable std::mutex mu_;
  std::shared_ptr<x11::Connection> conn_;
  std::map<ShortcutKeys, Held> held_;
  std::thread reader_;
  int wake_ = -1;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> make_linux_global_shortcuts(std::shared_ptr<X11Display> display) {
  return std::make_shared<LinuxGlobalShortcuts>(std::move(display));
}

}  // namespace orbitane::platform
