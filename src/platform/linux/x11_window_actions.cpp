/*
 * Carries out window operations on X11 by sending a request and then polling until the window's
 * state shows the effect. Each public operation gives act two callbacks: one sends the request,
 * guided by a snapshot from read_state, and the other decides from later snapshots whether the
 * effect has arrived. With a window manager running, most requests are messages to it; without
 * one, restore, show and activate work on the window directly, while maximize and minimize send
 * nothing. Success means that the request was sent or not needed, since running out of time is not
 * reported as an error.
 */
#include <chrono>
#include <thread>

#include "platform/linux/x11_display.hpp"

namespace orbitane::platform {
namespace {

using x11::Reply;
using Clock = std::chrono::steady_clock;

// Used both as the value read from WM_STATE and as the state asked for in WM_CHANGE_STATE.
constexpr std::uint32_t kIconicState = 3;
// The action that a _NET_WM_STATE message applies to the two states named after it.
constexpr std::uint32_t kStateRemove = 0;
constexpr std::uint32_t kStateAdd = 1;
// Requests from a pager or task bar: window managers carry them out without focus-stealing checks.
constexpr std::uint32_t kSourcePager = 2;
constexpr auto kPollStep = std::chrono::milliseconds(10);

struct WindowState {
  bool managed = false;
  bool mapped = false;
  bool minimized = false;
  bool maximized = false;
  bool active = false;
};

// Sends its property and attribute requests before waiting for the first reply, so they share one
// round trip to the server. This matters because act calls it on every poll.
Result<WindowState> read_state(const x11::Connection& x, xcb_window_t w, bool wm) {
  const auto& a = x.atoms;
  auto attrs_c = xcb_get_window_attributes(x.c, w);
  auto state_c = x11::request_property(x, w, a._NET_WM_STATE, 256);
  auto wm_state_c = x11::request_property(x, w, a.WM_STATE, 8);
  auto active_c = x11::request_property(x, x.root, a._NET_ACTIVE_WINDOW, 4);
  auto clients_c = x11::request_property(x, x.root, a._NET_CLIENT_LIST);
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(x.c, attrs_c, &err));
  bool gone = err != nullptr;
  std::free(err);
  // Only errors on the window's own properties count as the window being gone. A root property
  // that cannot be read just leaves `managed` or `active` false.
  auto state = x11::take_property(x, state_c, &gone);
  auto wm_state = x11::take_property(x, wm_state_c, &gone);
  auto active = x11::take_property(x, active_c);
  auto clients = x11::take_property(x, clients_c);
  if (gone || !attrs) return fail_text("the window is gone");
  WindowState s;
  s.mapped = attrs->map_state != XCB_MAP_STATE_UNMAPPED;
  bool max_v = false, max_h = false, hidden = false;
  if (state) {
    for (std::uint32_t v : x11::cardinals(*state)) {
      max_v |= v == a._NET_WM_STATE_MAXIMIZED_VERT;
      max_h |= v == a._NET_WM_STATE_MAXIMIZED_HORZ;
      hidden |= v == a._NET_WM_STATE_HIDDEN;
    }
  }
  // Both axes are needed: a window stretched only vertically counts as not maximised.
  s.maximized = max_v && max_h;
  if (wm_state) {
    auto v = x11::cardinals(*wm_state);
    // Either sign of minimising is enough, the hidden state or an iconic WM_STATE.
    hidden |= !v.empty() && v[0] == kIconicState;
  }
  s.minimized = hidden;
  if (wm && clients) {
    for (std::uint32_t c : x11::cardinals(*clients)) s.managed |= c == w;
  }
  if (wm && active) {
    auto v = x11::cardinals(*active);
    s.active = !v.empty() && v[0] == w;
  } else if (!wm) {
    // With no manager to publish an active window, the input focus stands in for it.
    Reply<xcb_get_input_focus_reply_t> f(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr));
    s.active = f && f->focus == w;
  }
  return s;
}

class X11WindowActions final : public WindowActions {
 public:
  explicit X11WindowActions(std::shared_ptr<X11Display> d) : display_(std::move(d)) {}

  Status maximize(WindowId id) override {
    return act(id, [](const x11::Connection& x, xcb_window_t w, const WindowState& s, bool wm) -> bool {
      if (!wm) return false;
      // Bringing the window back comes first, because the final check also demands that it is not
      // minimised.
      if (s.minimized || !s.managed) bring_back(x, w, s);
      x11::send_wm_message(x, w, x.atoms._NET_WM_STATE, kStateAdd, x.atoms._NET_WM_STATE_MAXIMIZED_VERT,
                           x.atoms._NET_WM_STATE_MAXIMIZED_HORZ, kSourcePager);
      x11::send_wm_message(x, w, x.atoms._NET_ACTIVE_WINDOW, kSourcePager, XCB_CURRENT_TIME);
      return true;
    }, [](const WindowState& s) { return s.maximized && !s.minimized; });
  }

  Status minimize(WindowId id) override {
    return act(id, [](const x11::Connection& x, xcb_window_t w, const WindowState&, bool wm) -> bool {
      if (!wm) return false;
      x11::send_wm_message(x, w, x.atoms.WM_CHANGE_STATE, kIconicState);
      // Minimising counts as done only once the window has also stopped being the active one.
      return true;
    }, [](const WindowState& s) { return s.minimized && !s.active; });
  }

  Status restore(WindowId id) override {
    // Set by the send callback and read by the done callback. Both hold it by reference, which
    // works because act finishes with them before restore returns.
    bool was_minimized = false;
    return act(id, [&was_minimized](const x11::Connection& x, xcb_window_t w, const WindowState& s, bool wm) -> bool {
      if (!wm) {
        xcb_map_window(x.c, w);
        xcb_flush(x.c);
        return true;
      }
      // An unmanaged window is treated like a minimised one, so its maximised state is neither
      // removed nor waited on.
      was_minimized = s.minimized || !s.managed;
      if (was_minimized) {
        bring_back(x, w, s);
      } else if (s.maximized) {
        x11::send_wm_message(x, w, x.atoms._NET_WM_STATE, kStateRemove, x.atoms._NET_WM_STATE_MAXIMIZED_VERT,
                             x.atoms._NET_WM_STATE_MAXIMIZED_HORZ, kSourcePager);
      }
      x11::send_wm_message(x, w, x.atoms._NET_ACTIVE_WINDOW, kSourcePager, XCB_CURRENT_TIME);
      return true;
    }, [&was_minimized](const WindowState& s) {
      // A minimised window comes back as it was (maximised or not); a shown one loses its maximised state.
      return s.mapped && !s.minimized && s.active && (was_minimized || !s.maximized);
    });
  }

  Status show(WindowId id) override {
    return act(id, [](const x11::Connection& x, xcb_window_t w, const WindowState& s, bool) -> bool {
      // Nothing is sent for a managed window even when it is minimised; undoing that is left to
      // restore.
      if (s.mapped || s.managed) return false;
      xcb_map_window(x.c, w);
      xcb_flush(x.c);
      return true;
    }, [](const WindowState& s) { return s.mapped || s.managed; });
  }

  Status activate(WindowId id) override {
    return act(id, [](const x11::Connection& x, xcb_window_t w, const WindowState& s, bool wm) -> bool {
      if (!wm) {
        std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(x.c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(x.c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
        xcb_flush(x.c);
        return true;
      }
      if (!s.managed) bring_back(x, w, s);
      x11::send_wm_message(x, w, x.atoms._NET_ACTIVE_WINDOW, kSourcePager, XCB_CURRENT_TIME);
      return true;
    }, [](const WindowState& s) { return s.active; });
  }

 private:
  // A withdrawn window is mapped (the manager then takes it on); a minimised one is activated,
  // which window managers answer by showing it again.
  static void bring_back(const x11::Connection& x, xcb_window_t w, const WindowState& s) {
    // Mapping is only for a window that is neither managed nor mapped; every other case goes
    // through an activation request.
    if (!s.managed && !s.mapped) {
      xcb_map_window(x.c, w);
      xcb_flush(x.c);
    } else {
      x11::send_wm_message(x, w, x.atoms._NET_ACTIVE_WINDOW, kSourcePager, XCB_CURRENT_TIME);
    }
  }

  // Reads the window, sends the request and waits (up to the answer time-out) until `done` holds.
  template <class Send, class Done>
  Status act(WindowId id, Send&& send, Done&& done) {
    auto conn = display_->connection();
    if (!conn) return fail_text(conn.error());
    const x11::Connection& x = **conn;
    auto w = static_cast<xcb_window_t>(id);
    // X11 ids have 32 bits. Without this check 0x100000001 would be cut to 1 and address a
    // different window.
    if (id == 0 || id > 0xFFFFFFFFu) return fail_text("the window is gone");
    bool wm = x11::window_manager_running(x);
    auto before = read_state(x, w, wm);
    if (!before) return fail_text(before.error());
    // A send callback that returns false had nothing to ask for, so there is nothing to wait for
    // either.
    if (!send(x, w, *before, wm)) return {};
    auto deadline = Clock::now() + display_->options().wm_answer_timeout;
    while (true) {
      auto now = read_state(x, w, wm);
      // A window that disappears during the wait ends it with an error, unlike a time-out.
      if (!now) return fail_text(now.error());
      // The state is read before the clock is checked, so even a zero time-out gets one look at
      // the result.
      if (done(*now) || Clock::now() >= deadline) return {};
      std::this_thread::sleep_for(kPollStep);
    }
  }

  std::shared_ptr<X11Display> display_;
};

}  // namespace

std::shared_ptr<WindowActions> make_linux_window_actions(std::shared_ptr<X11Display> display) {
  return std::make_shared<X11WindowActions>(std::move(display));
}

}  // namespace orbitane::platform
