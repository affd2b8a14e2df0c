// The notifications' contract (platform/notifications.hpp), held by libnotify with a notification
// server on a private session bus (a small server in this test process, owning the well-known name
// as a desktop's notification daemon does) and by the keeping stand-in alike.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/linux/notifications.hpp"
#include "platform/sim/notifications.hpp"
#include "support/desktop_session.hpp"

namespace orbitane::platform {
namespace {

constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

struct Received {
  std::string app, summary, body, icon;
};

// Serves the notification interface on its own thread and main context until destroyed.
class NotificationServer {
 public:
  explicit NotificationServer(const std::string& bus) {
    thread_ = std::thread([this, bus] { run(bus); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
  }
  ~NotificationServer() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::vector<Received> received() {
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  void run(const std::string& bus) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable{&NotificationServer::call, nullptr, nullptr, {}};
    guint reg = c ? g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                                      nullptr, nullptr)
                  : 0;
    if (reg) {
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;  // primary owner
        g_variant_unref(r);
      }
    }
    {
      std::lock_guard lk(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (reg) g_dbus_connection_unregister_object(c, reg);
    g_dbus_node_info_unref(info);
    if (c) g_object_unref(c);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
                   GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<NotificationServer*>(self_ptr);
    const std::string m = method;
    if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      g_variant_get_child(args, 0, "&s", &app);
      g_variant_get_child(args, 1, "u", &replaces);
      g_variant_get_child(args, 2, "&s", &icon);
      g_variant_get_child(args, 3, "&s", &summary);
      g_variant_get_child(args, 4, "&s", &body);
      guint32 id;
      {
        std::lock_guard lk(self->mu_);
        self->received_.push_back({app, summary, body, icon});
        id = static_cast<guint32>(self->received_.size());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test-server", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, owned_ = false;
  std::vector<Received> received_;
};

// The sim keeps what it was given; the service it stands for is gone when it is told to fail.
struct SimKind {
  std::shared_ptr<SimNotifications> sim = std::make_shared<SimNotifications>();
  std::shared_ptr<Notifications> make(bool service) {
    if (!service) sim->fail_with("cannot reach the notification service: no server");
    return sim;
  }
  std::vector<Received> received() {
    std::vector<Received> out;
    for (const auto& n : sim->shown()) out.push_back({"Orbitane", n.title, n.body, n.icon});
    return out;
  }
};

// libnotify on a private session bus, with the test's server on it or none. The library keeps the
// first bus it reached for the life of the process: each case runs in a process of its own.
struct LinuxKind {
  std::unique_ptr<test::DesktopSession> session;
  std::unique_ptr<NotificationServer> server;
  std::shared_ptr<Notifications> make(bool service) {
    auto s = test::DesktopSession::start(test::DesktopSession::bus_only());
    EXPECT_TRUE(s) << s.error();
    if (!s) return nullptr;
    session = std::move(*s);
    session->export_environment();
    if (service) {
      server = std::make_unique<NotificationServer>(session->bus_address());
      EXPECT_TRUE(server->owned());
    }
    return make_linux_notifications("Orbitane");
  }
  std::vector<Received> received() { return server->received(); }
};

template <class Kind>
class NotificationsContract : public ::testing::Test {
 protected:
  Kind kind_;
};

using Kinds = ::testing::Types<SimKind, LinuxKind>;
TYPED_TEST_SUITE(NotificationsContract, Kinds);

// The texts reach the service as they are (markup is the service's business), an empty body and
// icon as empty.
TYPED_TEST(NotificationsContract, ReachTheServiceWithTheirTexts) {
  auto n = this->kind_.make(true);
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->show({.title = "Download finished", .body = "model.gguf <b>4 GB</b>", .icon = ""}));
  ASSERT_TRUE(n->show({.title = "Only a title", .body = "", .icon = "dialog-information"}));
  auto got = this->kind_.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].app, "Orbitane");
  EXPECT_EQ(got[0].summary, "Download finished");
  EXPECT_EQ(got[0].body, "model.gguf <b>4 GB</b>");
  EXPECT_EQ(got[0].icon, "");
  EXPECT_EQ(got[1].summary, "Only a title");
  EXPECT_EQ(got[1].body, "");
  EXPECT_EQ(got[1].icon, "dialog-information");
}

// Each gets the service's id; one taken off leaves the open list, an unknown id is no error.
TYPED_TEST(NotificationsContract, ShownOnesAreKnownByIdUntilTakenOff) {
  auto n = this->kind_.make(true);
  ASSERT_TRUE(n);
  auto a = n->show({.title = "a", .body = "", .icon = ""});
  auto b = n->show({.title = "b", .body = "", .icon = ""});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(n->open(), (std::vector<std::uint32_t>{*a, *b}));
  EXPECT_TRUE(n->close(*a));
  EXPECT_EQ(n->open(), (std::vector<std::uint32_t>{*b}));
  EXPECT_TRUE(n->close(*a));
  EXPECT_TRUE(n->close(4242));
  EXPECT_EQ(n->open(), (std::vector<std::uint32_t>{*b}));
}

TYPED_TEST(NotificationsContract, NoServiceIsAnErrorNotASuccess) {
  auto n = this->kind_.make(false);
  ASSERT_TRUE(n);
  auto r = n->show({.title = "Nobody listens", .body = "", .icon = ""});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace orbitane::platform
