/*
 * Lists the desktop's top-level windows and finds the one in the foreground. Listing joins the
 * window manager's own list with the root window's remaining children, sends the requests for all
 * of them through request_all, and only then turns the replies into records through collect.
 * Windows that vanish on the way are dropped rather than failing the list, and visible windows are
 * placed ahead of hidden ones. Without a window manager, the window tree and the input focus take
 * the place of the manager's properties.
 */
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "platform/linux/x11_display.hpp"

namespace orbitane::platform {
namespace {

using x11::Reply;

constexpr std::uint32_t kIconicState = 3;

std::string host_name() {
  // The zeroed buffer keeps its last byte out of the call's reach, so a name cut to fit is still
  // terminated. An empty result makes collect treat every window as local.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The file name of the process's executable, else its command name; empty when unreadable.
std::string process_file_name(std::uint32_t pid) {
  std::error_code ec;
  // Reading this link can be refused, for instance for another user's process; the command name
  // below is then the fallback, though the kernel cuts it to 15 characters.
  auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (!ec && !exe.filename().empty()) {
    std::string name = exe.filename().string();
    // A replaced executable reads as "name (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    // For example, "editor (deleted)" has 16 characters; dropping the 10 of the suffix leaves
    // "editor".
    if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    return name;
  }
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(comm, name);
  return name;
}

// The requests in flight for one window. Each cookie is redeemed once, by collect.
struct Pending {
  xcb_window_t w = XCB_WINDOW_NONE;
  bool managed = false;
  xcb_get_window_attributes_cookie_t attrs;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
  xcb_get_property_cookie_t net_name, name, klass, pid, machine, extents, state, type, wm_state;
};

// Only sends and never waits, so the requests of many windows can be under way together.
Pending request_all(const x11::Connection& x, xcb_window_t w, bool managed) {
  const auto& a = x.atoms;
  Pending p;
  p.w = w;
  p.managed = managed;
  p.attrs = xcb_get_window_attributes(x.c, w);
  p.geometry = xcb_get_geometry(x.c, w);
  // Geometry is relative to the parent, which may be a manager's frame, so the window's own corner
  // (0, 0) is translated to root coordinates instead.
  p.origin = xcb_translate_coordinates(x.c, w, x.root, 0, 0);
  p.net_name = x11::request_property(x, w, a._NET_WM_NAME, 64 * 1024);
  p.name = x11::request_property(x, w, XCB_ATOM_WM_NAME, 64 * 1024);
  p.klass = x11::request_property(x, w, XCB_ATOM_WM_CLASS, 4096);
  p.pid = x11::request_property(x, w, a._NET_WM_PID, 4);
  p.machine = x11::request_property(x, w, XCB_ATOM_WM_CLIENT_MACHINE, 1024);
  p.extents = x11::request_property(x, w, a._NET_FRAME_EXTENTS, 16);
  p.state = x11::request_property(x, w, a._NET_WM_STATE, 256);
  p.type = x11::request_property(x, w, a._NET_WM_WINDOW_TYPE, 256);
  p.wm_state = x11::request_property(x, w, a.WM_STATE, 8);
  return p;
}

// Collects every reply (all of them, so none is left queued) and builds the record; nothing when
// the window went away meanwhile or is not a window a person would call a top-level one.
std::optional<TopLevelWindow> collect(const x11::Connection& x, Pending& p, bool wm, const std::string& host) {
  const auto& a = x.atoms;
  bool gone = false;
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(x.c, p.attrs, &err));
  // The pointer is reset as it is freed; otherwise the next check could see the old error and free
  // it twice.
  if (err) gone = true, std::free(std::exchange(err, nullptr));
  Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(x.c, p.geometry, &err));
  if (err) gone = true, std::free(std::exchange(err, nullptr));
  Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(x.c, p.origin, &err));
  if (err) gone = true, std::free(std::exchange(err, nullptr));
  auto net_name = x11::take_property(x, p.net_name, &gone);
  auto name = x11::take_property(x, p.name, &gone);
  auto klass = x11::take_property(x, p.klass, &gone);
  auto pid = x11::take_property(x, p.pid, &gone);
  auto machine = x11::take_property(x, p.machine, &gone);
  auto extents = x11::take_property(x, p.extents, &gone);
  auto state = x11::take_property(x, p.state, &gone);
  auto type = x11::take_property(x, p.type, &gone);
  auto wm_state = x11::take_property(x, p.wm_state, &gone);
  // Leaving is allowed only from here on, after every cookie above has been redeemed.
  if (gone || !attrs || !geo || !origin) return std::nullopt;
  // Windows outside the manager's list must look like application windows: menus and tooltips
  // usually set override_redirect, and a window without WM_CLASS is passed over. Managed windows
  // skip this test.
  if (!p.managed && (attrs->override_redirect || !klass)) return std::nullopt;

  TopLevelWindow t;
  t.id = p.w;
  // The newer title property is used only when it really holds UTF-8 text; otherwise the older
  // WM_NAME supplies the title.
  if (net_name && net_name->type == a.UTF8_STRING) {
    t.title = x11::property_text(x, *net_name);
  } else if (name) {
    t.title = x11::property_text(x, *name);
  }
  if (klass && klass->format == 8) {
    // WM_CLASS holds two strings, each ended by a NUL: "xterm\0XTerm\0" gives the instance "xterm"
    // and the class "XTerm". Without a NUL the class stays empty.
    std::string_view v = klass->bytes;
    std::size_t nul = v.find('\0');
    t.instance_name = std::string(v.substr(0, nul));
    if (nul != std::string_view::npos) {
      std::string_view rest = v.substr(nul + 1);
      t.class_name = std::string(rest.substr(0, rest.find('\0')));
    }
  }
  // A process id means something only on the machine that issued it. A window from another host
  // keeps its default pid, so it is not matched to an unrelated local process. An unknown host on
  // either side counts as local.
  bool local = !machine || machine->bytes.empty() || host.empty() ||
               std::string_view(machine->bytes).substr(0, machine->bytes.find('\0')) == host;
  if (pid && local) {
    auto v = x11::cardinals(*pid);
    if (!v.empty() && v[0] > 0) {
      t.pid = v[0];
      t.process_name = process_file_name(t.pid);
    }
  }
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
  if (extents) {
    auto v = x11::cardinals(*extents);
    // The order is left, right, top, bottom. A shorter list is ignored and the frame counts as
    // zero wide.
    if (v.size() >= 4) left = v[0], right = v[1], top = v[2], bottom = v[3];
  }
  // Widens the content rectangle to include the frame. Content at (105, 130) of 800 by 600 with
  // extents 5, 5, 30, 5 becomes (100, 100) with 810 by 635. The casts keep the subtraction signed,
  // as windows may lie at negative coordinates.
  t.x = static_cast<std::int32_t>(origin->dst_x) - static_cast<std::int32_t>(left);
  t.y = static_cast<std::int32_t>(origin->dst_y) - static_cast<std::int32_t>(top);
  t.width = geo->width + left + right;
  t.height = geo->height + top + bottom;

  bool hidden_state = false, max_v = false, max_h = false, skip_taskbar = false;
  if (state) {
    for (std::uint32_t s : x11::cardinals(*state)) {
      hidden_state |= s == a._NET_WM_STATE_HIDDEN;
      max_v |= s == a._NET_WM_STATE_MAXIMIZED_VERT;
      max_h |= s == a._NET_WM_STATE_MAXIMIZED_HORZ;
      skip_taskbar |= s == a._NET_WM_STATE_SKIP_TASKBAR;
    }
  }
  bool iconic = false;
  if (wm_state) {
    auto v = x11::cardinals(*wm_state);
    iconic = !v.empty() && v[0] == kIconicState;
  }
  // A managed window counts as visible even while minimised. An unmanaged one is reported as
  // hidden whenever a manager is running, mapped or not.
  if (p.managed) {
    t.visible = true;
    t.minimized = hidden_state || iconic;
  } else {
    // Without a window manager a mapped top-level is simply shown.
    t.visible = !wm && attrs->map_state != XCB_MAP_STATE_UNMAPPED;
  }
  t.maximized = max_v && max_h;
  bool special_type = false;
  if (type) {
    auto v = x11::cardinals(*type);
    // Only the first type is looked at, since clients list types in order of preference. A window
    // that names none counts as ordinary.
    special_type = !v.empty() && v[0] != a._NET_WM_WINDOW_TYPE_NORMAL && v[0] != a._NET_WM_WINDOW_TYPE_DIALOG;
  }
  t.tool_window = special_type || skip_taskbar;
  return t;
}

class X11TopLevelWindows final : public TopLevelWindows {
 public:
  // The host name is read once here and then compared with every window's client machine.
  explicit X11TopLevelWindows(std::shared_ptr<X11Display> d) : display_(std::move(d)), host_(host_name()) {}

  Result<std::vector<TopLevelWindow>> list() override {
    auto conn = display_->connection();
    if (!conn) return fail_text(conn.error());
    const x11::Connection& x = **conn;
    bool wm = x11::window_manager_running(x);
    std::vector<xcb_window_t> managed;
    if (wm) {
      auto stack = x11::take_property(x, x11::request_property(x, x.root, x.atoms._NET_CLIENT_LIST_STACKING));
      // A manager that does not publish the stacking order may still offer the plain client list,
      // which gives the same windows but not their front-to-back order.
      if (!stack) stack = x11::take_property(x, x11::request_property(x, x.root, x.atoms._NET_CLIENT_LIST));
      if (stack) {
        for (std::uint32_t w : x11::cardinals(*stack)) managed.push_back(w);
      }
      // The stacking list runs bottom to top.
      std::reverse(managed.begin(), managed.end());
    }
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.c, xcb_query_tree(x.c, x.root), &err));
    if (err) {
      std::string why = x11::error_text(*err);
      std::free(err);
      return fail("the display refused to list its windows: {}", why);
    }
    if (!tree) return fail_text("the display connection broke");
    // The child array lies inside the reply, so it is copied into a vector that can be reordered.
    std::vector<xcb_window_t> children(xcb_query_tree_children(tree.get()),
                                       xcb_query_tree_children(tree.get()) + xcb_query_tree_children_length(tree.get()));
    // The server also reports children bottom to top, so reversing puts the front-most first.
    std::reverse(children.begin(), children.end());

    // Starts with the managed windows, so that one which is also a direct child of the root is not
    // requested a second time.
    std::unordered_set<xcb_window_t> seen(managed.begin(), managed.end());
    std::vector<Pending> pending;
    pending.reserve(managed.size() + children.size());
    for (xcb_window_t w : managed) pending.push_back(request_all(x, w, true));
    for (xcb_window_t w : children) {
      if (seen.insert(w).second) pending.push_back(request_all(x, w, false));
    }
    std::vector<TopLevelWindow> shown, hidden;
    // By now every request is out: 20 windows mean 240 requests sent before the first of these
    // replies is awaited.
    for (auto& p : pending) {
      auto t = collect(x, p, wm, host_);
      if (!t) continue;
      (t->visible ? shown : hidden).push_back(std::move(*t));
    }
    // On a broken connection the replies come back null and collect drops each window, so this
    // check keeps the failure from passing as a short or empty list.
    if (x.broken()) return fail_text("the display connection broke");
    // Hidden windows go behind the shown ones, and each group keeps its stacking order.
    shown.insert(shown.end(), std::make_move_iterator(hidden.begin()), std::make_move_iterator(hidden.end()));
    return shown;
  }

  Result<std::optional<WindowId>> foreground() override {
    auto conn = display_->connection();
    if (!conn) return fail_text(conn.error());
    const x11::Connection& x = **conn;
    if (x11::window_manager_running(x)) {
      auto active = x11::take_property(x, x11::request_property(x, x.root, x.atoms._NET_ACTIVE_WINDOW, 4));
      if (!active) return std::optional<WindowId>();
      auto v = x11::cardinals(*active);
      // Zero is how a manager says that no window is active; that is an empty answer, not an
      // error.
      if (v.empty() || v[0] == 0) return std::optional<WindowId>();
      return std::optional<WindowId>(v[0]);
    }
    // No manager: the focus window, walked up to its top-level ancestor.
    Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr));
    if (!focus) return fail_text("the display connection broke");
    xcb_window_t w = focus->focus;
    // These focus values name no application window, so there is no ancestor to look for.
    if (w == XCB_WINDOW_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT || w == x.root) return std::optional<WindowId>();
    // The bound ends the walk even if windows are reparented while it runs.
    for (int depth = 0; depth < 64; ++depth) {
      Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(x.c, xcb_query_tree(x.c, w), nullptr));
      // The window may have been destroyed since the last step, which counts as no foreground
      // window.
      if (!t) return std::optional<WindowId>();
      if (t->parent == x.root || t->parent == XCB_WINDOW_NONE) return std::optional<WindowId>(w);
      w = t->parent;
    }
    return std::optional<WindowId>();
  }

 private:
  std::shared_ptr<X11Display> display_;
  std::string host_;
};

}  // namespace

std::shared_ptr<TopLevelWindows> make_linux_top_level_windows(std::shared_ptr<X11Display> display) {
  return std::make_shared<X11TopLevelWindows>(std::move(display));
}

}  // namespace orbitane::platform
