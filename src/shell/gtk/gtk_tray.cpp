/*
 * Puts an icon in the desktop's tray by serving a status-notifier object on the session bus.
 * GtkTray::make loads the pixels, connects, registers the object, claims a bus name and then waits
 * for the watcher, which is told that name when it appears. From there the host drives it:
 * property() answers reads from the fields of Impl, and method() turns calls into click(), which
 * may open a menu and then reports an event. Setters change those fields through the backend's
 * on_loop; where the host shows the value, they also emit a signal so that it is read again.
 */
#include "shell/gtk/gtk_tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>

#include "core/log.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/gtk_menu.hpp"

namespace orbitane::shell {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// GDBus checks calls and property reads against this description before method() or property()
// runs, so a member added here needs a branch there with the same types. The methods declare no
// results, which is why they are answered with an empty reply.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewTitle"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// 32-bit ARGB in network byte order, as the protocol carries pixmaps.
GVariant* pixmap_of(int width, int height, const std::string& rgba) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // Pixels that do not fill the stated size give an empty list, not an error; property() relies on
  // this for the tooltip, passing 0 by 0. A 32 by 32 icon needs 4096 bytes.
  if (width > 0 && height > 0 && rgba.size() == static_cast<std::size_t>(width) * height * 4) {
    std::string argb(rgba.size(), '\0');
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
      // Alpha moves to the front: the bytes 10, 20, 30, 255 become 255, 10, 20, 30.
      argb[i] = rgba[i + 3];
      argb[i + 1] = rgba[i];
      argb[i + 2] = rgba[i + 1];
      argb[i + 3] = rgba[i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
  }
  return g_variant_builder_end(&list);
}

// The icon's pixels: the icon file when it can be read, else the application's default icon.
std::string icon_rgba(const TrayConfig& config, const AppConfig& app, int& width, int& height) {
  width = height = 0;
  if (!config.icon.empty()) {
    GError* error = nullptr;
    // Scaled to fit while keeping its proportions: a 64 by 32 file becomes 32 by 16.
    GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_size(config.icon.c_str(), 32, 32, &error);
    if (error) g_error_free(error);
    if (pb) {
      GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
      g_object_unref(pb);
      width = gdk_pixbuf_get_width(with_alpha);
      height = gdk_pixbuf_get_height(with_alpha);
      const int stride = gdk_pixbuf_get_rowstride(with_alpha);
      const guchar* px = gdk_pixbuf_read_pixels(with_alpha);
      std::string out;
      // Rows are copied one at a time because a pixbuf may pad them: its stride can exceed width *
      // 4, and pixmap_of wants the pixels packed.
      for (int y = 0; y < height; ++y) out.append(reinterpret_cast<const char*>(px + y * stride), width * 4);
      g_object_unref(with_alpha);
      return out;
    }
  }
  if (app.default_window_icon.size() == 32 * 32 * 4) {
    width = height = 32;
    return app.default_window_icon;
  }
  return {};
}

}  // namespace

// State behind one icon, used by the bus callbacks and the setters. backend and tray are borrowed
// pointers; the connection, the node and the three ids are released by the destructor.
struct GtkTray::Impl {
  GtkBackend* backend = nullptr;
  GtkTray* tray = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Zero means not held; remove() resets them so that the destructor does not release them again.
  guint object = 0, owner = 0, watch = 0;
  std::string id, title, tooltip, rgba;
  int width = 0, height = 0;
  bool visible = true, menu_on_left = false, removed = false;
  // Called at each opening, so the entries reflect the state at that moment.
  TrayMenu menu;
  MenuChosen chosen;

  void signal(const char* name, GVariant* args = nullptr) {
    if (bus) g_dbus_connection_emit_signal(bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", name, args, nullptr);
  }

  ~Impl() {
    // The connection is released last, as unregistering the object still needs it.
    if (watch) g_bus_unwatch_name(watch);
    if (owner) g_bus_unown_name(owner);
    if (object && bus) g_dbus_connection_unregister_object(bus, object);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }

  // The host gives (0, 0) when it knows no click position: the pointer is where the click was.
  void click(MouseButton button, int x, int y) {
    double px = x, py = y;
    if (x == 0 && y == 0) {
      GdkDisplay* d = gdk_display_get_default();
      GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer) {
        int lx = 0, ly = 0;
        GdkScreen* screen = nullptr;
        gdk_device_get_position(pointer, &screen, &lx, &ly);
        int scale = 1;
        if (GdkMonitor* m = gdk_display_get_monitor_at_point(d, lx, ly)) scale = gdk_monitor_get_scale_factor(m);
        // GDK reports logical pixels while px and py are kept in physical ones: 500, 300 at scale
        // 2 becomes 1000, 600.
        px = lx * scale;
        py = ly * scale;
      }
    }
    if (menu && (button == MouseButton::right || (button == MouseButton::left && menu_on_left))) {
      GdkDisplay* d = gdk_display_get_default();
      int scale = 1;
      if (GdkMonitor* m = d ? gdk_display_get_monitor_at_point(d, static_cast<int>(px), static_cast<int>(py)) : nullptr)
        scale = gdk_monitor_get_scale_factor(m);
      GdkRectangle rect{static_cast<int>(px) / scale, static_cast<int>(py) / scale, 1, 1};
      if (GdkWindow* root = gdk_get_default_root_window()) popup_gtk_menu(menu(), chosen, nullptr, nullptr, root, rect);
    }
    // Sent even when a menu was opened. The host reports a finished click, so there is a single
    // event with the button up and no press before it.
    TrayEvent ev{TrayEventKind::click, button, ButtonState::up, px, py};
    if (tray->config_.on_event) tray->config_.on_event(*tray, ev);
  }

  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
                     GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view m = name;
    if (m == "Activate" || m == "ContextMenu" || m == "SecondaryActivate") {
      gint x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      // Answered before click() runs, so the host does not wait for the application's menu and
      // event handlers.
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (m == "Activate") self->click(MouseButton::left, x, y);
      if (m == "ContextMenu") self->click(MouseButton::right, x, y);
      if (m == "SecondaryActivate") self->click(MouseButton::middle, x, y);
      return;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);  // Scroll: nothing to do
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->id.c_str());
    if (p == "Title") return g_variant_new_string(self->title.c_str());
    if (p == "Status") return g_variant_new_string(self->visible ? "Active" : "Passive");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("");
    if (p == "IconPixmap") return pixmap_of(self->width, self->height, self->rgba);
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmap_of(0, 0, {}), self->tooltip.c_str(), "");
    }
    return nullptr;
  }

  static void watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Runs when the watcher is already there and again when it comes back, so a restarted desktop
    // panel gets the item anew. The call's result is not waited for.
    g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->tray->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, nullptr, nullptr);
  }
};

Result<std::shared_ptr<GtkTray>> GtkTray::make(GtkBackend& backend, TrayConfig config) {
  std::shared_ptr<GtkTray> t(new GtkTray(std::move(config)));
  t->impl_ = std::make_unique<Impl>();
  Impl& impl = *t->impl_;
  impl.backend = &backend;
  impl.tray = t.get();
  const AppConfig& app = backend.app()->config();
  impl.id = app.identifier;
  impl.title = app.product_name;
  impl.tooltip = t->config_.tooltip;
  impl.rgba = icon_rgba(t->config_, app, impl.width, impl.height);

  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    // The shared connection from g_bus_get would not do, as kItemPath can be registered on it just
    // once. The message-bus flag makes GDBus introduce itself to the bus daemon, which has to
    // happen before a name can be owned.
    impl.bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (!impl.bus) {
    std::string e = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return fail("cannot create the tray icon: {}", e);
  }
  impl.node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {Impl::method, Impl::property, nullptr, {}};
  // The object goes up before the name is claimed and the watcher told, so a host that asks at
  // once finds it. Impl is on the heap, so the pointer given here stays good when the shared
  // pointer is moved.
  impl.object = g_dbus_connection_register_object(impl.bus, kItemPath, impl.node->interfaces[0], &vtable, &impl,
                                                  nullptr, &error);
  if (!impl.object) {
    std::string e = error ? error->message : "cannot register the item";
    if (error) g_error_free(error);
    return fail("cannot create the tray icon: {}", e);
  }
  static std::atomic<int> serial{1};
  // The counter keeps names apart within a process: with process id 4242 and counter 2 the name is
  // org.kde.StatusNotifierItem-4242-2.
  t->name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  impl.owner = g_bus_own_name_on_connection(impl.bus, t->name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                            nullptr, nullptr);
  impl.watch = g_bus_watch_name_on_connection(impl.bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              Impl::watcher_appeared, nullptr, &impl, nullptr);
  return t;
}

GtkTray::GtkTray(TrayConfig config) : config_(std::move(config)) {}
GtkTray::~GtkTray() = default;

// A change of the icon, on the loop thread; a removed icon refuses it.
#define ORBITANE_TRAY_CHANGE(...)                                                        \
  return impl_->backend->on_loop([&]() -> Status {                                      \
    if (impl_->removed) return fail_text("the tray icon was removed");                  \
    Impl& i = *impl_;                                                                    \
    __VA_ARGS__;                                                                         \
    return {};                                                                           \
  })

Status GtkTray::set_icon(const std::filesystem::path& icon) {
  // icon_rgba works on a copy of the config with the new path, so config_ is left as it was.
  // NewIcon carries no pixels; it comes after the update because the host answers it by reading
  // the icon properties again.
  ORBITANE_TRAY_CHANGE(TrayConfig c = config_; c.icon = icon;
                       i.rgba = icon_rgba(c, i.backend->app()->config(), i.width, i.height); i.signal("NewIcon"));
}
Status GtkTray::set_tooltip(const std::string& text) { ORBITANE_TRAY_CHANGE(i.tooltip = text; i.signal("NewToolTip")); }
Status GtkTray::set_title(const std::string& text) { ORBITANE_TRAY_CHANGE(i.title = text; i.signal("NewTitle")); }
Status GtkTray::set_visible(bool visible) {
  ORBITANE_TRAY_CHANGE(i.visible = visible; i.signal("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive")));
}
Status GtkTray::set_menu(TrayMenu entries, MenuChosen chosen) {
  // No signal goes out: the menu is opened by click() in this process and the host does not see
  // its entries.
  ORBITANE_TRAY_CHANGE(i.menu = std::move(entries); i.chosen = std::move(chosen));
}
Status GtkTray::set_menu_on_left_click(bool on) { ORBITANE_TRAY_CHANGE(i.menu_on_left = on); }
// The item leaves the bus (the host drops it); the record stays until its holders let it go.
Status GtkTray::remove() {
  // Dropping menu and chosen also frees what they captured. Once marked as removed, the icon
  // refuses later setters and a second remove(); the bus connection itself stays open until Impl
  // goes.
  ORBITANE_TRAY_CHANGE(i.removed = true; i.menu = nullptr; i.chosen = nullptr; if (i.watch) g_bus_unwatch_name(i.watch);
                       i.watch = 0; if (i.owner) g_bus_unown_name(i.owner); i.owner = 0;
                       if (i.object && i.bus) g_dbus_connection_unregister_object(i.bus, i.object); i.object = 0);
}
#undef ORBITANE_TRAY_CHANGE

}  // namespace orbitane::shell
