// The desktop shell's tray icon: a status-notifier item on the private session bus, clicked the
// way a tray host does it.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "platform/input.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/gtk_tray.hpp"
#include "support/desktop_app.hpp"
#include "support/gtk_menus.hpp"

namespace orbitane::shell {
namespace {

// Passes tray events from the application's callback to the test thread. The mutex guards got, and
// size() takes it itself, so size() must not be called while already holding mu: the mutex is not
// recursive and the thread would block on itself.
struct Clicks {
  std::mutex mu;
  std::vector<TrayEvent> got;
  std::size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// Every test gets an application of its own, with one tray icon and an empty click list, plus a
// separate bus connection that plays the tray host.
class GtkTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = std::make_unique<test::RunningDesktopApp>([](GtkOptions o) {
      AppBuilder b;
      b.backend(std::make_unique<GtkBackend>(std::move(o)));
      AppConfig c;
      c.identifier = "com.example.tray-test";
      c.product_name = "TrayTest";
      // Four bytes for each pixel of a 32 by 32 icon, 4096 in all. The tray icon is created
      // without a picture of its own, so this one must appear on the bus.
      c.default_window_icon = std::string(32 * 32 * 4, '\x7f');
      return b.build(c);
    });
    ASSERT_TRUE(run_->ok()) << run_->error();
    // The callback writes into the fixture, so the application must be gone before clicks_ is.
    // Members are destroyed in reverse order, which would take clicks_ first; the reset in
    // TearDown prevents that.
    auto t = run_->app().create_tray({.tooltip = "Tray test", .on_event = [this](TrayIcon&, const TrayEvent& e) {
                                        std::lock_guard lk(clicks_.mu);
                                        clicks_.got.push_back(e);
                                      }});
    ASSERT_TRUE(t) << t.error();
    name_ = dynamic_cast<GtkTray&>(**t).bus_name();
    GError* error = nullptr;
    // Opens a connection of its own instead of a shared one. The message-bus flag makes it
    // register with the bus, which it must do before it can call other names there.
    bus_ = g_dbus_connection_new_for_address_sync(test::desktop_shell_session()->bus_address().c_str(),
                                                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, &error);
    ASSERT_NE(bus_, nullptr) << (error ? error->message : "");
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the connection may never have been opened.
    if (bus_) g_object_unref(bus_);
    run_.reset();
  }
  // Calls a method of the item as the tray host does; false when the call failed.
  bool call(const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* r = nullptr;
    // A new variant is floating, and the first call would consume it. Taking a reference here lets
    // the retries pass the same arguments again, until the unref after the loop.
    g_variant_ref_sink(args);
    // The item's name is owned a moment after it is made.
    for (int i = 0; i < 100 && !r; ++i) {
      // An error must be cleared before its pointer is handed to GLib again.
      if (error) g_clear_error(&error);
      r = g_dbus_connection_call_sync(bus_, name_.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                                      args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_variant_unref(args);
    if (error) g_error_free(error);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  // Returns the reply, a tuple holding one variant, which the caller must unref, or null on
  // failure. It does not retry as call() does, so a test has to get one call() through first to be
  // sure that the item's name is owned.
  GVariant* property(const char* name) {
    return g_dbus_connection_call_sync(bus_, name_.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                       "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  // Waits up to about three seconds for at least n events, counted from the start of the test and
  // not from the last wait.
  bool wait_clicks(std::size_t n) {
    for (int i = 0; i < 300 && clicks_.size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return clicks_.size() >= n;
  }

  std::unique_ptr<test::RunningDesktopApp> run_;
  Clicks clicks_;
  std::string name_;
  GDBusConnection* bus_ = nullptr;
};

TEST_F(GtkTrayTest, HostClicksBecomeTrayEventsWithTheirPosition) {
  // Waiting for this click before sending the next fixes the order of the list, so got[0] is the
  // right click and got[1] the left one.
  ASSERT_TRUE(call("ContextMenu", g_variant_new("(ii)", 1000, 900)));
  ASSERT_TRUE(wait_clicks(1));
  // No position from the host: where the pointer is.
  auto input = platform::make_linux_input(platform::x11_display({test::desktop_shell_session()->display()}));
  std::vector<platform::InputEvent> move = {platform::InputEvent::move(321, 456)};
  ASSERT_TRUE(input->send(move));
  // Position (0, 0) counts as none given, so the event must carry the pointer's place, 321 and
  // 456, where the move above has just put it.
  ASSERT_TRUE(call("Activate", g_variant_new("(ii)", 0, 0)));
  ASSERT_TRUE(wait_clicks(2));
  // Taken only after the last wait_clicks(), which locks the same mutex through size().
  std::lock_guard lk(clicks_.mu);
  EXPECT_EQ(clicks_.got[0].button, MouseButton::right);
  EXPECT_EQ(clicks_.got[0].kind, TrayEventKind::click);
  EXPECT_EQ(clicks_.got[0].state, ButtonState::up);
  EXPECT_EQ(clicks_.got[0].x, 1000);
  EXPECT_EQ(clicks_.got[0].y, 900);
  EXPECT_EQ(clicks_.got[1].button, MouseButton::left);
  EXPECT_EQ(clicks_.got[1].x, 321);
  EXPECT_EQ(clicks_.got[1].y, 456);
}

TEST_F(GtkTrayTest, TheItemShowsTheApplicationsIconAndName) {
  // Used for call()'s retries: once it succeeds the item is on the bus, and the single-try
  // property reads below can rely on it.
  ASSERT_TRUE(call("Scroll", g_variant_new("(is)", 1, "vertical")));
  GVariant* title = property("Title");
  ASSERT_NE(title, nullptr);
  GVariant* inner = nullptr;
  // Unpacking "v" gives a new reference to the inner value, so both it and the reply have to be
  // released.
  g_variant_get(title, "(v)", &inner);
  EXPECT_STREQ(g_variant_get_string(inner, nullptr), "TrayTest");
  g_variant_unref(inner);
  g_variant_unref(title);
  GVariant* icon = property("IconPixmap");
  ASSERT_NE(icon, nullptr);
  g_variant_get(icon, "(v)", &inner);
  ASSERT_EQ(g_variant_n_children(inner), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // The "@" hands out the byte array as a variant of its own instead of unpacking it, so its
  // length can be counted: 32 * 32 * 4 = 4096.
  g_variant_get_child(inner, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  EXPECT_EQ(g_variant_n_children(bytes), 32u * 32u * 4u);
  g_variant_unref(bytes);
  g_variant_unref(inner);
  g_variant_unref(icon);
}


TEST_F(GtkTrayTest, AnotherIconChangesItsLooksOpensItsMenuAndGoes) {
  auto made = run_->backend().create_tray({.tooltip = "second"});
  ASSERT_TRUE(made) << made.error();
  auto& second = dynamic_cast<GtkTray&>(**made);
  ASSERT_NE(second.bus_name(), name_);
  // From here on call() and property() address the second icon, as both read the name from this
  // field.
  name_ = second.bus_name();
  ASSERT_TRUE(second.set_title("Second icon"));
  ASSERT_TRUE(call("Scroll", g_variant_new("(is)", 1, "vertical")));
  // A failed read becomes "(none)", so it shows up as a mismatch in the comparison and no null is
  // unpacked.
  auto text_of = [&](const char* p) {
    GVariant* v = property(p);
    if (!v) return std::string("(none)");
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    std::string out = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(v);
    return out;
  };
  EXPECT_EQ(text_of("Title"), "Second icon");
  ASSERT_TRUE(second.set_visible(false));
  EXPECT_EQ(text_of("Status"), "Passive");
  // Its menu opens where the host says it was clicked, and hands back the entry chosen.
  auto chosen = std::make_shared<std::promise<std::string>>();
  auto answer = chosen->get_future();
  // The entries are given as a function that builds them, and the chosen id comes back through the
  // second callback.
  ASSERT_TRUE(second.set_menu([] { return std::vector<MenuEntry>{{.id = "show", .text = "Show"}, {.id = "quit", .text = "Quit"}}; },
                              [chosen](const std::string& id) { chosen->set_value(id); }));
  ASSERT_TRUE(call("ContextMenu", g_variant_new("(ii)", 200, 300)));
  bool shown = false;
  for (int i = 0; i < 500 && !shown; ++i) {
    shown = run_->backend().on_loop([]() -> Result<bool> { return test::open_gtk_menu() != nullptr; }).value_or(false);
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(shown);
  (void)run_->backend().on_loop([]() -> Status {
    test::choose_first_entry(test::open_gtk_menu());
    return {};
  });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "show");
  // Removed, it is off the bus and takes no more changes.
  ASSERT_TRUE(second.remove());
  GVariant* gone = nullptr;
  // The loop ends with gone null once a read fails, which is the sign that the item has left the
  // bus. Replies received until then are released, and the wait is limited to 100 rounds.
  for (int i = 0; i < 100 && (gone = property("Title")); ++i) {
    g_variant_unref(gone);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(gone, nullptr);
  // The object itself still exists, held by made, but a removed icon must refuse changes with a
  // failed result.
  EXPECT_FALSE(second.set_title("again"));
}

}  // namespace
}  // namespace orbitane::shell
