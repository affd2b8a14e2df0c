/*
 * Lists the monitors of an X display as rectangles with a name, a scale and a primary flag. list()
 * borrows the shared connection, reads one scale from the root window's resource text and gives it
 * to every entry. With RandR monitor objects each becomes an entry; without them the whole screen
 * is the only one. Names come as atoms, so a second pass fills them in.
 */
#include <xcb/randr.h>

#include <charconv>
#include <cstdlib>

#include "platform/linux/x11_display.hpp"

namespace orbitane::platform {
namespace {

using x11::Reply;

// The scale the desktop asks for: the X resource Xft.dpi over 96; 1.0 when unset or unreadable.
float resource_scale(const x11::Connection& x) {
  auto rm = x11::take_property(x, x11::request_property(x, x.root, XCB_ATOM_RESOURCE_MANAGER));
  if (!rm || rm->format != 8) return 1.0F;
  std::string_view db = rm->bytes;
  constexpr std::string_view key = "Xft.dpi:";
  for (std::size_t pos = 0; pos < db.size();) {
    std::size_t end = db.find('\n', pos);
    if (end == std::string_view::npos) end = db.size();
    std::string_view line = db.substr(pos, end - pos);
    // Stepping on before the line is examined lets `continue` move to the next one. After a last
    // line without a newline pos is db.size() + 1, which ends the loop.
    pos = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    float dpi = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), dpi);
    // A dpi of 144 gives 1.5. The first matching line decides: if its value is unreadable, zero or
    // negative, later lines are not tried.
    if (ec == std::errc() && dpi > 0) return dpi / 96.0F;
    return 1.0F;
  }
  return 1.0F;
}

class X11Monitors final : public Monitors {
 public:
  explicit X11Monitors(std::shared_ptr<X11Display> d) : display_(std::move(d)) {}

  Result<std::vector<Monitor>> list() override {
    auto conn = display_->connection();
    if (!conn) return fail_text(conn.error());
    const x11::Connection& x = **conn;
    float scale = resource_scale(x);
    std::vector<Monitor> out;
    if (!x.randr_monitors) {
      // Without monitor objects the screen is one monitor.
      out.push_back({"screen", 0, 0, x.screen->width_in_pixels, x.screen->height_in_pixels, scale, true});
      return out;
    }
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_randr_get_monitors_reply_t> r(
        xcb_randr_get_monitors_reply(x.c, xcb_randr_get_monitors(x.c, x.root, 1), &err));
    if (err) {
      std::string why = x11::error_text(*err);
      std::free(err);
      return fail("the display refused to list its monitors: {}", why);
    }
    if (!r) return fail_text("the display connection broke");
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t& m = *it.data;
      out.push_back({{}, m.x, m.y, m.width, m.height, scale, m.primary != 0});
      // Only sends the question. Answers are read after the loop, which saves a round trip per
      // monitor; names[i] belongs to out[i] because both grow together.
      names.push_back(xcb_get_atom_name(x.c, m.name));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      Reply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(x.c, names[i], nullptr));
      // A monitor whose name cannot be read stays in the list with an empty name.
      if (n) {
        out[i].name.assign(xcb_get_atom_name_name(n.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(n.get())));
      }
    }
    return out;
  }

 private:
  std::shared_ptr<X11Display> display_;
};

}  // namespace

std::shared_ptr<Monitors> make_linux_monitors(std::shared_ptr<X11Display> display) {
  return std::make_shared<X11Monitors>(std::move(display));
}

}  // namespace orbitane::platform
