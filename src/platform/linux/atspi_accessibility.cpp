/*
 * Reads and drives other programs' user interfaces through libatspi, whose calls are kept on one
 * thread. A public method of AtspiAccessibility packs its work into a closure, Client queues it,
 * and the caller blocks until the result arrives or the operation time limit passes. The first
 * operation that needs the desktop object makes the connection, after check_bus has tried the bus.
 * Elements handed out are AtspiNode objects owning one library reference, which is dropped on the
 * client thread. Searches run inside the target program where it offers a collection, and
 * otherwise walk its tree from here.
 */
#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/accessibility.hpp"

namespace orbitane::platform {
namespace {

// A GError slot that frees what it holds.
struct GErr {
  GError* e = nullptr;
  GErr() = default;
  GErr(const GErr&) = delete;
  ~GErr() { clear(); }
  void clear() {
    if (e) g_error_free(e);
    e = nullptr;
  }
  // GLib expects the slot to be null when a call may set an error, so the previous error is freed
  // first. One GErr can thus serve a row of calls, and testing it tells about the last call that
  // was given out().
  GError** out() {
    clear();
    return &e;
  }
  explicit operator bool() const { return e != nullptr; }
  std::string text() const { return e && e->message && *e->message ? e->message : "unknown failure"; }
};

// A GObject reference that is let go at the end of its scope (on the client thread).
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  // Adopts a reference the caller already owns and adds none; wrapping a borrowed pointer needs
  // g_object_ref first, or the destructor would drop somebody else's reference.
  explicit Ref(T* q) : p(q) {}
  Ref(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      if (p) g_object_unref(p);
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  ~Ref() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
  T* release() { return std::exchange(p, nullptr); }
  explicit operator bool() const { return p != nullptr; }
};

// Copies a string allocated by GLib and frees it; null becomes the empty text, so a failed read
// and an empty value look the same unless the caller tests the error.
std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// One table: toolkit roles onto control types. Roles that are not listed are Custom.
struct RoleRow {
  AtspiRole role;
  std::int32_t type;
};
namespace ct = control_type;
// The table is read in both directions: control_type_of takes the first row for a role, and
// roles_of collects the rows of a type. A role therefore belongs in one row, or a search by type
// could match elements that are described as another type.
constexpr RoleRow kRoles[] = {
    {ATSPI_ROLE_PUSH_BUTTON, ct::button},
    {ATSPI_ROLE_TOGGLE_BUTTON, ct::button},
    {ATSPI_ROLE_PUSH_BUTTON_MENU, ct::split_button},
    {ATSPI_ROLE_CALENDAR, ct::calendar},
    {ATSPI_ROLE_DATE_EDITOR, ct::calendar},
    {ATSPI_ROLE_CHECK_BOX, ct::check_box},
    {ATSPI_ROLE_COMBO_BOX, ct::combo_box},
    {ATSPI_ROLE_ENTRY, ct::edit},
    {ATSPI_ROLE_PASSWORD_TEXT, ct::edit},
    {ATSPI_ROLE_TEXT, ct::edit},
    {ATSPI_ROLE_EDITBAR, ct::edit},
    {ATSPI_ROLE_TERMINAL, ct::edit},
    {ATSPI_ROLE_LINK, ct::hyperlink},
    {ATSPI_ROLE_IMAGE, ct::image},
    {ATSPI_ROLE_ICON, ct::image},
    {ATSPI_ROLE_DESKTOP_ICON, ct::image},
    {ATSPI_ROLE_IMAGE_MAP, ct::image},
    {ATSPI_ROLE_ANIMATION, ct::image},
    {ATSPI_ROLE_LIST_ITEM, ct::list_item},
    {ATSPI_ROLE_DESCRIPTION_TERM, ct::list_item},
    {ATSPI_ROLE_LIST, ct::list},
    {ATSPI_ROLE_LIST_BOX, ct::list},
    {ATSPI_ROLE_DESCRIPTION_LIST, ct::list},
    {ATSPI_ROLE_MENU, ct::menu},
    {ATSPI_ROLE_POPUP_MENU, ct::menu},
    {ATSPI_ROLE_MENU_BAR, ct::menu_bar},
    {ATSPI_ROLE_MENU_ITEM, ct::menu_item},
    {ATSPI_ROLE_CHECK_MENU_ITEM, ct::menu_item},
    {ATSPI_ROLE_RADIO_MENU_ITEM, ct::menu_item},
    {ATSPI_ROLE_TEAROFF_MENU_ITEM, ct::menu_item},
    {ATSPI_ROLE_PROGRESS_BAR, ct::progress_bar},
    {ATSPI_ROLE_LEVEL_BAR, ct::progress_bar},
    {ATSPI_ROLE_RADIO_BUTTON, ct::radio_button},
    {ATSPI_ROLE_SCROLL_BAR, ct::scroll_bar},
    {ATSPI_ROLE_SLIDER, ct::slider},
    {ATSPI_ROLE_DIAL, ct::slider},
    {ATSPI_ROLE_SPIN_BUTTON, ct::spinner},
    {ATSPI_ROLE_STATUS_BAR, ct::status_bar},
    {ATSPI_ROLE_PAGE_TAB_LIST, ct::tab},
    {ATSPI_ROLE_PAGE_TAB, ct::tab_item},
    {ATSPI_ROLE_LABEL, ct::text},
    {ATSPI_ROLE_STATIC, ct::text},
    {ATSPI_ROLE_CAPTION, ct::text},
    {ATSPI_ROLE_HEADING, ct::text},
    {ATSPI_ROLE_PARAGRAPH, ct::text},
    {ATSPI_ROLE_ACCELERATOR_LABEL, ct::text},
    {ATSPI_ROLE_DESCRIPTION_VALUE, ct::text},
    {ATSPI_ROLE_TOOL_BAR, ct::tool_bar},
    {ATSPI_ROLE_TOOL_TIP, ct::tool_tip},
    {ATSPI_ROLE_TREE, ct::tree},
    {ATSPI_ROLE_TREE_TABLE, ct::tree},
    {ATSPI_ROLE_TREE_ITEM, ct::tree_item},
    {ATSPI_ROLE_GROUPING, ct::group},
    {ATSPI_ROLE_SECTION, ct::group},
    {ATSPI_ROLE_FORM, ct::group},
    {ATSPI_ROLE_BLOCK_QUOTE, ct::group},
    {ATSPI_ROLE_ARTICLE, ct::group},
    {ATSPI_ROLE_LANDMARK, ct::group},
    {ATSPI_ROLE_HTML_CONTAINER, ct::group},
    {ATSPI_ROLE_TABLE_CELL, ct::data_item},
    {ATSPI_ROLE_TABLE_ROW, ct::data_item},
    {ATSPI_ROLE_DOCUMENT_FRAME, ct::document},
    {ATSPI_ROLE_DOCUMENT_WEB, ct::document},
    {ATSPI_ROLE_DOCUMENT_TEXT, ct::document},
    {ATSPI_ROLE_DOCUMENT_EMAIL, ct::document},
    {ATSPI_ROLE_DOCUMENT_SPREADSHEET, ct::document},
    {ATSPI_ROLE_DOCUMENT_PRESENTATION, ct::document},
    {ATSPI_ROLE_FRAME, ct::window},
    {ATSPI_ROLE_WINDOW, ct::window},
    {ATSPI_ROLE_DIALOG, ct::window},
    {ATSPI_ROLE_ALERT, ct::window},
    {ATSPI_ROLE_FILE_CHOOSER, ct::window},
    {ATSPI_ROLE_COLOR_CHOOSER, ct::window},
    {ATSPI_ROLE_FONT_CHOOSER, ct::window},
    {ATSPI_ROLE_PANEL, ct::pane},
    {ATSPI_ROLE_FILLER, ct::pane},
    {ATSPI_ROLE_SCROLL_PANE, ct::pane},
    {ATSPI_ROLE_VIEWPORT, ct::pane},
    {ATSPI_ROLE_SPLIT_PANE, ct::pane},
    {ATSPI_ROLE_ROOT_PANE, ct::pane},
    {ATSPI_ROLE_LAYERED_PANE, ct::pane},
    {ATSPI_ROLE_GLASS_PANE, ct::pane},
    {ATSPI_ROLE_OPTION_PANE, ct::pane},
    {ATSPI_ROLE_INTERNAL_FRAME, ct::pane},
    {ATSPI_ROLE_DESKTOP_FRAME, ct::pane},
    {ATSPI_ROLE_DIRECTORY_PANE, ct::pane},
    {ATSPI_ROLE_EMBEDDED, ct::pane},
    {ATSPI_ROLE_CANVAS, ct::pane},
    {ATSPI_ROLE_DRAWING_AREA, ct::pane},
    {ATSPI_ROLE_HEADER, ct::header},
    {ATSPI_ROLE_COLUMN_HEADER, ct::header_item},
    {ATSPI_ROLE_ROW_HEADER, ct::header_item},
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, ct::header_item},
    {ATSPI_ROLE_TABLE_ROW_HEADER, ct::header_item},
    {ATSPI_ROLE_TABLE, ct::table},
    {ATSPI_ROLE_TITLE_BAR, ct::title_bar},
    {ATSPI_ROLE_SEPARATOR, ct::separator},
};

std::int32_t control_type_of(AtspiRole role) {
  for (const auto& r : kRoles) {
    if (r.role == role) return r.type;
  }
  // The invalid role becomes 0 and not Custom, so a search for Custom does not match it.
  return role == ATSPI_ROLE_INVALID ? 0 : ct::custom;
}

bool is_window_role(AtspiRole role) { return control_type_of(role) == ct::window; }

bool is_toggle_role(AtspiRole role) {
  return role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_TOGGLE_BUTTON || role == ATSPI_ROLE_RADIO_BUTTON ||
         role == ATSPI_ROLE_CHECK_MENU_ITEM || role == ATSPI_ROLE_RADIO_MENU_ITEM;
}

// The roles of one control type (for a search); empty for Custom, which is every unlisted role.
std::vector<AtspiRole> roles_of(std::int32_t type) {
  std::vector<AtspiRole> out;
  for (const auto& r : kRoles) {
    if (r.type == type) out.push_back(r.role);
  }
  return out;
}

// A condition's role test, applied to a role read by hand (searches without the collection).
bool role_matches(AtspiRole role, const Condition& c) {
  return !c.control_type || control_type_of(role) == *c.control_type;
}

// The main context libatspi's connection is dispatched on: made once, never freed, because
// libatspi keeps pointing at it after a disconnection.
GMainContext* client_context() {
  static GMainContext* ctx = g_main_context_new();
  return ctx;
}

// The address of the accessibility bus, found the way libatspi finds it, and a connection tried on
// it, so that a failure names its cause (libatspi itself only warns).
Status check_bus(std::chrono::milliseconds timeout) {
  // An explicit AT_SPI_BUS_ADDRESS skips the session bus altogether; otherwise the session bus,
  // from its variable or the socket in XDG_RUNTIME_DIR, is asked for the address. A variable that
  // is set but empty counts as unset.
  const int ms = static_cast<int>(timeout.count());
  std::string address;
  if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a) {
    address = a;
  } else {
    std::string session;
    if (const char* s = std::getenv("DBUS_SESSION_BUS_ADDRESS"); s && *s) {
      session = s;
    } else if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r && std::filesystem::exists(std::string(r) + "/bus")) {
      session = std::string("unix:path=") + r + "/bus";
    } else {
      return fail_text(std::getenv("DISPLAY") ? "no session bus to ask for the accessibility bus"
                                              : "no display and no session bus");
    }
    GErr err;
    // This is a private connection, not GLib's shared one, so closing it below does not cut off
    // other users of the session bus in this process.
    Ref<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        session.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out()));
    if (!bus) return fail("cannot reach the session bus: {}", err.text());
    // The reply type "(s)" is enforced by GLib, so a reply of another shape comes back as an error
    // and the unpacking below can rely on one string.
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, ms, nullptr, err.out());
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (!reply) return fail("no accessibility bus on the session bus: {}", err.text());
    const gchar* found = nullptr;
    g_variant_get(reply, "(&s)", &found);
    address = found ? found : "";
    g_variant_unref(reply);
    if (address.empty()) return fail_text("no accessibility bus on the session bus: its address is empty");
  }
  GErr err;
  Ref<GDBusConnection> a11y(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err.out()));
  if (!a11y) return fail("cannot reach the accessibility bus: {}", err.text());
  g_dbus_connection_close_sync(a11y.get(), nullptr, nullptr);
  return {};
}

class Client;

// What an Element of this implementation points to. The root is marked by is_root and stands for
// the whole desktop: its obj is the desktop object, and methods branch on the flag because its
// children are shown as windows, not as programs.
struct AtspiNode final : AccessibleNode {
  AtspiNode(AtspiAccessible* o, bool root, Client* c) : obj(o), is_root(root), client(c) {}
  ~AtspiNode() override;
  AtspiAccessible* obj;  // one reference, let go on the client thread
  bool is_root;
  Client* client;
};

// The thread that owns libatspi. There is one per process and it lives as long as the process:
// libatspi's state is the process's, and once connected it stays connected (it cannot connect
// again after a disconnection).
class Client {
 public:
  static Client& get() {
    static Client* c = new Client;  // never destroyed: its thread may still hold work at exit
    return *c;
  }

  bool on_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Runs f on the client thread and waits for its result, within the operation time limit.
  template <class T>
  Result<T> run(std::function<Result<T>()> f, std::chrono::milliseconds timeout) {
    // Work already on the client thread is run directly: queueing it would make the thread wait
    // for itself until the time limit.
    if (on_thread()) return f();
    struct Pending {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Result<T>> value;
    };
    // Shared by caller and job, so a job that finishes after its caller gave up still has a place
    // to write. The result then dies with the job on the client thread.
    auto pending = std::make_shared<Pending>();
    if (!post([pending, f = std::move(f)] {
          auto r = f();
          std::lock_guard lock(pending->mu);
          pending->value.emplace(std::move(r));
          pending->cv.notify_all();
        })) {
      return fail_text("the accessibility client cannot take work");
    }
    std::unique_lock lock(pending->mu);
    // The limit covers time spent queued behind other operations as well as the work itself.
    // Running out does not withdraw the job: it stays queued or running, so an action reported as
    // unanswered may yet take effect.
    if (!pending->cv.wait_for(lock, timeout, [&] { return pending->value.has_value(); })) {
      return fail("the accessibility service did not answer within {} ms", timeout.count());
    }
    return std::move(*pending->value);
  }

  // Lets go of a reference: at once on the client thread, else handed to it.
  void release(AtspiAccessible* obj) {
    if (!obj) return;
    // The last holder of an Element can be on another thread, while the client thread may be using
    // the library at that moment; dropping the reference there would touch libatspi's objects from
    // two threads.
    if (on_thread()) {
      g_object_unref(obj);
      return;
    }
    post([obj] { g_object_unref(obj); });  // dropped (leaked) once the client has stopped
  }

  // Takes over the reference `owned`: callers pass one they got from the library or first added
  // with g_object_ref.
  Element wrap(AtspiAccessible* owned, bool root = false) { return std::make_shared<AtspiNode>(owned, root, this); }

  // --- on the client thread ---

  // Connects unless connected; `call_timeout` becomes the time limit of every call into a program.
  Status connect(std::chrono::milliseconds call_timeout) {
    if (connected_) return {};
    if (auto st = check_bus(call_timeout); !st) return st;
    int rc = atspi_init();
    if (rc != 0 && rc != 1) return fail("libatspi could not connect to the accessibility bus (code {})", rc);
    // Off the default context: the GTK main loop of our own windows runs that one.
    atspi_set_main_context(g_main_context_default());
    atspi_set_main_context(client_context());
    // The second number is the allowance for programs that have just started; the default of 2000
    // ms gives 2000 and 4000.
    atspi_set_timeout(static_cast<int>(call_timeout.count()), static_cast<int>(call_timeout.count()) * 2);
    desktop_ = atspi_get_desktop(0);
    if (!desktop_) {
      atspi_exit();
      return fail_text("the accessibility registry has no desktop");
    }
    // Set last, so a failed attempt is tried again by the next operation that needs the desktop.
    // Once it is set, connect returns at its first line and a different time limit passed later
    // has no effect.
    connected_ = true;
    return {};
  }

  AtspiAccessible* desktop() const { return desktop_; }

 private:
  Client() {
    thread_ = std::thread([this] { loop(); });
    // Written before get() hands the client out, and jobs are queued after that, so a job calling
    // on_thread() sees the id.
    thread_id_ = thread_.get_id();
  }

  // Appends a job; one thread takes them from the front, so jobs run one at a time in the order
  // they were queued.
  bool post(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_one();
    return true;
  }

  [[noreturn]] void loop() {
    g_main_context_push_thread_default(client_context());
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        // The job is moved out and the lock let go before it runs, so other threads can queue work
        // during a slow call. f is destroyed at the end of the turn, here on the client thread,
        // together with its captured copies of elements.
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      // Signals that came in since (libatspi's own bookkeeping) are dispatched before each call,
      // and what libatspi remembers of the programs is forgotten: nobody tells this client about
      // changes, so each operation reads afresh. (Narrowing libatspi's cache instead makes its
      // signal handler call out from inside the dispatch and hang.)
      while (g_main_context_iteration(client_context(), FALSE)) {
      }
      if (connected_) atspi_accessible_clear_cache(desktop_);
      f();
    }
  }

  std::thread thread_;
  std::thread::id thread_id_;
  // Guards queue_ alone; connected_ and desktop_ need no lock because they are touched on the
  // client thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool connected_ = false;
  AtspiAccessible* desktop_ = nullptr;
};

AtspiNode::~AtspiNode() { client->release(obj); }

// Precondition: e is not null and came from this implementation, since the cast is unchecked.
const AtspiNode& node(const Element& e) { return static_cast<const AtspiNode&>(*e); }

// The tree's operations; every method body runs on the client thread.
class AtspiAccessibility final : public Accessibility, public std::enable_shared_from_this<AtspiAccessibility> {
 public:
  AtspiAccessibility(std::shared_ptr<TopLevelWindows> windows, AtspiOptions o)
      : client_(&Client::get()), windows_(std::move(windows)), options_(o) {}

  Result<Element> root() override {
    return run<Element>([this]() -> Result<Element> {
      if (auto st = client_->connect(options_.call_timeout); !st) return std::unexpected(st.error());
      // The added reference is the one the new node will drop; the client keeps its own to the
      // desktop.
      return client_->wrap(static_cast<AtspiAccessible*>(g_object_ref(client_->desktop())), true);
    });
  }

  Result<ElementInfo> describe(const Element& e, unsigned fields) override {
    // No connect here: an element exists only after an earlier operation connected, and the
    // connection is kept.
    return run<ElementInfo>([this, e, fields] {
      WindowClasses classes;
      return describe_here(node(e), fields, classes);
    });
  }

  std::vector<Result<ElementInfo>> describe_all(const std::vector<Element>& elements, unsigned fields) override {
    auto r = run<std::vector<Result<ElementInfo>>>([this, elements, fields]() -> Result<std::vector<Result<ElementInfo>>> {
      std::vector<Result<ElementInfo>> out;
      out.reserve(elements.size());
      // Shared by the whole batch, so the list of top-level windows is fetched at most once
      // however many windows are described.
      WindowClasses classes;
      for (const auto& e : elements) out.push_back(describe_here(node(e), fields, classes));
      return out;
    });
    if (r) return std::move(*r);
    // When the batch as a whole fails, such as by running out of time, the caller still gets one
    // result per element, in step with its input.
    return std::vector<Result<ElementInfo>>(elements.size(), std::unexpected(r.error()));
  }

  Result<std::vector<Element>> children(const Element& e) override {
    return run<std::vector<Element>>([this, e]() -> Result<std::vector<Element>> {
      const auto& n = node(e);
      // The desktop's real children are programs; showing their windows in place of them leaves
      // the program level out, and parent() skips the same level on the way up.
      if (n.is_root) return windows_here();
      std::vector<Element> out;
      if (auto st = children_of(n.obj, out); !st) return std::unexpected(st.error());
      return out;
    });
  }

  Result<std::optional<Element>> parent(const Element& e) override {
    return run<std::optional<Element>>([this, e]() -> Result<std::optional<Element>> {
      const auto& n = node(e);
      if (n.is_root) return std::nullopt;
      GErr err;
      Ref<AtspiAccessible> p(atspi_accessible_get_parent(n.obj, err.out()));
      if (err) return fail_text(err.text());
      if (!p) return root_here();
      AtspiRole role = atspi_accessible_get_role(p.get(), err.out());
      // A window's parent is its application object, which this tree does not show, so it is
      // answered with the root. The desktop frame itself is treated alike.
      if (role == ATSPI_ROLE_APPLICATION || role == ATSPI_ROLE_DESKTOP_FRAME || p.get() == client_->desktop()) {
        return root_here();
      }
      return client_->wrap(p.release());
    });
  }

  Result<std::vector<Element>> find_all(const Element& e, Scope scope, const Condition& c, std::size_t limit) override {
    return run<std::vector<Element>>([this, e, scope, c, limit]() -> Result<std::vector<Element>> {
      std::vector<Element> out;
      auto st = search(node(e), scope, c, limit, [&](AtspiAccessible* found) {
        // search lends the object for the duration of the callback, so keeping it takes a
        // reference of its own.
        out.push_back(client_->wrap(static_cast<AtspiAccessible*>(g_object_ref(found))));
      });
      if (!st) return std::unexpected(st.error());
      return out;
    });
  }

  Result<std::size_t> count_all(const Element& e, Scope scope, const Condition& c) override {
    return run<std::size_t>([this, e, scope, c]() -> Result<std::size_t> {
      std::size_t n = 0;
      auto st = search(node(e), scope, c, 0, [&](AtspiAccessible*) { ++n; });
      if (!st) return std::unexpected(st.error());
      return n;
    });
  }

  Result<std::optional<Element>> element_at(std::int32_t x, std::int32_t y) override {
    return run<std::optional<Element>>([this, x, y]() -> Result<std::optional<Element>> {
      auto windows = windows_here();
      if (!windows) return std::unexpected(windows.error());
      // The active window first: the others may lie below it.
      std::stable_partition(windows->begin(), windows->end(), [](const Element& w) {
        AtspiStateSet* s = atspi_accessible_get_state_set(node(w).obj);
        bool active = s && atspi_state_set_contains(s, ATSPI_STATE_ACTIVE);
        if (s) g_object_unref(s);
        return active;
      });
      for (const auto& w : *windows) {
        AtspiAccessible* obj = node(w).obj;
        if (!showing(obj)) continue;
        Ref<AtspiComponent> comp(atspi_accessible_get_component_iface(obj));
        GErr err;
        // A window without a component interface, or one that fails to answer, is passed over like
        // one that does not contain the point, so a single silent program does not fail the
        // lookup.
        if (!comp || !atspi_component_contains(comp.get(), x, y, ATSPI_COORD_TYPE_SCREEN, err.out())) continue;
        Ref<AtspiAccessible> deepest(static_cast<AtspiAccessible*>(g_object_ref(obj)));
        // A program may answer with just the next level down, so the question is repeated on the
        // answer until it yields nothing new. The cap of 64 steps ends the loop for a program
        // whose answers go in circles.
        for (int depth = 0; depth < 64; ++depth) {
          Ref<AtspiComponent> c(atspi_accessible_get_component_iface(deepest.get()));
          if (!c) break;
          Ref<AtspiAccessible> child(atspi_component_get_accessible_at_point(c.get(), x, y, ATSPI_COORD_TYPE_SCREEN, err.out()));
          if (!child || child.get() == deepest.get()) break;
          deepest = std::move(child);
        }
        return client_->wrap(deepest.release());
      }
      return std::nullopt;
    });
  }

  Result<std::optional<std::string>> value(const Element& e) override {
    return run<std::optional<std::string>>([e]() -> Result<std::optional<std::string>> {
      AtspiAccessible* obj = node(e).obj;
      if (node(e).is_root) return std::nullopt;
      GErr err;
      AtspiRole role = atspi_accessible_get_role(obj, err.out());
      if (err) return fail_text(err.text());
      // Password fields have no readable value here, and text() and selected_texts() hold back in
      // the same way; a new way to read text must keep this test.
      if (role == ATSPI_ROLE_PASSWORD_TEXT) return std::nullopt;
      // Editable text goes before the numeric interface, so a spin button that offers both gives
      // the text in it and not its number.
      if (Ref<AtspiEditableText> edit(atspi_accessible_get_editable_text_iface(obj)); edit) {
        return whole_text(obj);
      }
      if (Ref<AtspiValue> v(atspi_accessible_get_value_iface(obj)); v) {
        double d = atspi_value_get_current_value(v.get(), err.out());
        if (err) return fail_text(err.text());
        return fmt::format("{}", d);
      }
      return std::nullopt;
    });
  }

  Result<std::optional<std::string>> text(const Element& e) override {
    return run<std::optional<std::string>>([e]() -> Result<std::optional<std::string>> {
      if (node(e).is_root) return std::nullopt;
      GErr err;
      AtspiRole role = atspi_accessible_get_role(node(e).obj, err.out());
      if (err) return fail_text(err.text());
      if (role == ATSPI_ROLE_PASSWORD_TEXT) return std::nullopt;
      return whole_text(node(e).obj);
    });
  }

  Result<std::vector<std::string>> selected_texts(const Element& e) override {
    return run<std::vector<std::string>>([e]() -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      if (node(e).is_root) return out;
      GErr err;
      AtspiRole role = atspi_accessible_get_role(node(e).obj, err.out());
      if (err) return fail_text(err.text());
      if (role == ATSPI_ROLE_PASSWORD_TEXT) return out;
      Ref<AtspiText> t(atspi_accessible_get_text_iface(node(e).obj));
      if (!t) return out;
      gint n = atspi_text_get_n_selections(t.get(), err.out());
      if (err) return fail_text(err.text());
      for (gint i = 0; i < n; ++i) {
        AtspiRange* r = atspi_text_get_selection(t.get(), i, err.out());
        if (!r) continue;
        // The range is copied and freed before the text call. Offsets count characters and the end
        // is exclusive: 3 to 7 gives four characters, and 3 to 3 is empty and skipped.
        gint from = r->start_offset, to = r->end_offset;
        g_free(r);
        if (to <= from) continue;
        gchar* s = atspi_text_get_text(t.get(), from, to, err.out());
        if (err) return fail_text(err.text());
        out.push_back(take_string(s));
      }
      return out;
    });
  }

  Result<std::vector<Element>> selected_children(const Element& e) override {
    return run<std::vector<Element>>([this, e]() -> Result<std::vector<Element>> {
      std::vector<Element> out;
      if (node(e).is_root) return out;
      Ref<AtspiSelection> s(atspi_accessible_get_selection_iface(node(e).obj));
      if (!s) return out;
      GErr err;
      gint n = atspi_selection_get_n_selected_children(s.get(), err.out());
      if (err) return fail_text(err.text());
      for (gint i = 0; i < n; ++i) {
        AtspiAccessible* c = atspi_selection_get_selected_child(s.get(), i, err.out());
        if (c) out.push_back(client_->wrap(c));
      }
      return out;
    });
  }

  Result<std::vector<std::string>> actions(const Element& e) override {
    return run<std::vector<std::string>>([e]() -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      if (node(e).is_root) return out;
      Ref<AtspiAction> a(atspi_accessible_get_action_iface(node(e).obj));
      if (!a) return out;
      GErr err;
      gint n = atspi_action_get_n_actions(a.get(), err.out());
      if (err) return fail_text(err.text());
      // An entry is stored for each index even when its name cannot be read, because the position
      // in this list is the index do_action takes.
      for (gint i = 0; i < n; ++i) out.push_back(take_string(atspi_action_get_action_name(a.get(), i, err.out())));
      return out;
    });
  }

  Status do_action(const Element& e, std::size_t index) override {
    auto r = run<bool>([e, index]() -> Result<bool> {
      if (node(e).is_root) return fail_text("the desktop has no actions");
      Ref<AtspiAction> a(atspi_accessible_get_action_iface(node(e).obj));
      if (!a) return fail_text("the element has no actions");
      GErr err;
      gint n = atspi_action_get_n_actions(a.get(), err.out());
      if (err) return fail_text(err.text());
      // The count is signed, so it is raised to at least 0 before the unsigned comparison. With 2
      // actions the indexes 0 and 1 pass and 2 is refused.
      if (index >= static_cast<std::size_t>(std::max(n, 0))) return fail("the element has no action {}", index);
      if (!atspi_action_do_action(a.get(), static_cast<gint>(index), err.out())) {
        return fail_text(err ? err.text() : "the program refused the action");
      }
      return true;
    });
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  // Window classes of the top-level windows, read once per operation when a window asks for one.
  struct WindowClasses {
    bool read = false;
    std::vector<TopLevelWindow> list;
  };

  // Runs f on the client thread; the work holds this service alive, also past a caller that
  // stopped waiting for it.
  template <class T, class F>
  Result<T> run(F f) {
    // f holds a bare `this` in many operations, which self keeps alive until the job is destroyed.
    return client_->run<T>(std::function<Result<T>()>([self = shared_from_this(), f = std::move(f)] { return f(); }),
                           options_.operation_timeout);
  }

  Result<Element> root_here() {
    if (auto st = client_->connect(options_.call_timeout); !st) return std::unexpected(st.error());
    return client_->wrap(static_cast<AtspiAccessible*>(g_object_ref(client_->desktop())), true);
  }

  static bool showing(AtspiAccessible* obj) {
    AtspiStateSet* s = atspi_accessible_get_state_set(obj);
    bool shown = s && atspi_state_set_contains(s, ATSPI_STATE_SHOWING) && !atspi_state_set_contains(s, ATSPI_STATE_ICONIFIED);
    if (s) g_object_unref(s);
    return shown;
  }

  static Result<std::optional<std::string>> whole_text(AtspiAccessible* obj) {
    Ref<AtspiText> t(atspi_accessible_get_text_iface(obj));
    if (!t) return std::nullopt;
    GErr err;
    gint n = atspi_text_get_character_count(t.get(), err.out());
    if (err) return fail_text(err.text());
    gchar* s = atspi_text_get_text(t.get(), 0, n, err.out());
    if (err) return fail_text(err.text());
    return take_string(s);
  }

  // The children of obj, one by one; a child that cannot be fetched is left out.
  Status children_of(AtspiAccessible* obj, std::vector<Element>& out) {
    GErr err;
    gint n = atspi_accessible_get_child_count(obj, err.out());
    if (err) return fail_text(err.text());
    for (gint i = 0; i < n; ++i) {
      AtspiAccessible* c = atspi_accessible_get_child_at_index(obj, i, err.out());
      if (c) out.push_back(client_->wrap(c));
    }
    return {};
  }

  // The programs on the bus (the desktop's children), each a reference to let go.
  Result<std::vector<Ref<AtspiAccessible>>> applications() {
    if (auto st = client_->connect(options_.call_timeout); !st) return std::unexpected(st.error());
    GErr err;
    gint n = atspi_accessible_get_child_count(client_->desktop(), err.out());
    if (err) return fail_text(err.text());
    std::vector<Ref<AtspiAccessible>> apps;
    for (gint i = 0; i < n; ++i) {
      if (AtspiAccessible* a = atspi_accessible_get_child_at_index(client_->desktop(), i, err.out())) apps.emplace_back(a);
    }
    return apps;
  }

  // The top-level windows: the children of every program, programs in bus order.
  Result<std::vector<Element>> windows_here() {
    auto apps = applications();
    if (!apps) return std::unexpected(apps.error());
    std::vector<Element> out;
    for (const auto& app : *apps) (void)children_of(app.get(), out);  // a program that went away has none
    return out;
  }

  // Calls `found` for each element below `from` that satisfies `c`, in tree order, at most `limit`
  // (0: all). The collection interface does the search inside the program; without it the tree
  // is walked from here.
  Status search(const AtspiNode& from, Scope scope, const Condition& c, std::size_t limit,
                const std::function<void(AtspiAccessible*)>& found) {
    std::size_t count = 0;
    WindowClasses classes;
    auto take = [&](AtspiAccessible* obj) {
      // The id is compared here because the match rule built in search_below carries roles alone.
      // An element that fails the comparison is not counted, so the limit applies to real matches.
      if (c.automation_id) {
        auto id = automation_id_of(obj);
        if (id != *c.automation_id) return;
      }
      found(obj);
      ++count;
    };
    auto full = [&] { return limit != 0 && count >= limit; };
    if (from.is_root) {
      auto apps = applications();
      if (!apps) return std::unexpected(apps.error());
      // Programs are searched in turn with one running count, so with a limit of 10 and 4 found in
      // the first program the next is asked for 6.
      for (const auto& app : *apps) {
        if (full()) break;
        // For the root, `children` means the windows, which are listed and their roles read one by
        // one. The deep case starts below the application object, so windows are among its results
        // too.
        if (scope == Scope::children) {
          std::vector<Element> windows;
          (void)children_of(app.get(), windows);
          for (const auto& w : windows) {
            if (full()) break;
            GErr err;
            AtspiRole role = atspi_accessible_get_role(node(w).obj, err.out());
            if (!err && role_matches(role, c)) take(node(w).obj);
          }
        } else {
          (void)search_below(app.get(), true, c, limit, count, take);  // a program that went away has nothing
        }
      }
      return {};
    }
    return search_below(from.obj, scope == Scope::descendants, c, limit, count, take);
  }

  template <class Take>
  Status search_below(AtspiAccessible* obj, bool deep, const Condition& c, std::size_t limit, std::size_t& count,
                      Take& take) {
    std::vector<AtspiRole> roles;
    if (c.control_type) {
      roles = roles_of(*c.control_type);
      // Stopping here matters: an empty role list in the rule below would put no limit on the role
      // and match everything instead of nothing.
      if (roles.empty() && *c.control_type != ct::custom) return {};  // no role has that type
    }
    Ref<AtspiCollection> coll(atspi_accessible_get_collection_iface(obj));
    // Custom cannot be expressed as a list of roles, so it goes to the walk even when the program
    // has a collection.
    if (coll && !(c.control_type && *c.control_type == ct::custom)) {
      GArray* role_array = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
      for (AtspiRole r : roles) g_array_append_val(role_array, r);
      // MATCH_ANY accepts an element having one of the listed roles, while an empty list with
      // MATCH_ALL leaves the role open, as the states, attributes and interfaces are here.
      AtspiMatchRule* rule = atspi_match_rule_new(nullptr, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                  role_array, roles.empty() ? ATSPI_Collection_MATCH_ALL : ATSPI_Collection_MATCH_ANY,
                                                  nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
      g_array_unref(role_array);
      // With an id to compare the program cannot stop at the limit: the ids are read here.
      gint max = (limit == 0 || c.automation_id) ? 0 : static_cast<gint>(std::min<std::size_t>(limit - count, G_MAXINT));
      GErr err;
      GArray* matches = atspi_collection_get_matches(coll.get(), rule, ATSPI_Collection_SORT_ORDER_CANONICAL, max, deep, err.out());
      g_object_unref(rule);
      if (matches) {
        for (guint i = 0; i < matches->len; ++i) {
          AtspiAccessible* m = g_array_index(matches, AtspiAccessible*, i);
          // The array holds one reference per match. Past the limit take is skipped but the
          // reference is still dropped, so leaving the loop early would leak the rest.
          if (m && (limit == 0 || count < limit)) take(m);
          if (m) g_object_unref(m);
        }
        g_array_free(matches, TRUE);
        return {};
      }
      // A program that offers the collection without implementing the call answers with one of
      // these two errors and is walked instead. Other failures, a time-out for example, are
      // reported, because a walk could meet the same silence call after call.
      if (err && !g_error_matches(err.e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) &&
          !g_error_matches(err.e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE)) {
        return fail_text(err.text());
      }
    }
    // By hand, depth first, in tree order.
    return walk(obj, deep, c, limit, count, take, 0);
  }

  template <class Take>
  Status walk(AtspiAccessible* obj, bool deep, const Condition& c, std::size_t limit, std::size_t& count, Take& take,
              int depth) {
    GErr err;
    gint n = atspi_accessible_get_child_count(obj, err.out());
    if (err) return fail_text(err.text());
    for (gint i = 0; i < n && (limit == 0 || count < limit); ++i) {
      Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(obj, i, err.out()));
      if (!child) continue;
      AtspiRole role = atspi_accessible_get_role(child.get(), err.out());
      // A child whose role cannot be read is skipped with its whole subtree. Failures further down
      // are ignored too, so the walk as a whole fails just when the starting element cannot give
      // its child count.
      if (err) continue;
      if (role_matches(role, c)) take(child.get());
      // The element was taken before its descendants, which gives tree order. The depth cap of 256
      // bounds the recursion if a program reports a cyclic or absurdly deep tree.
      if (deep && depth < 256) (void)walk(child.get(), deep, c, limit, count, take, depth + 1);
    }
    return {};
  }

  static std::string attribute(GHashTable* attrs, const char* key) {
    if (!attrs) return {};
    auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
    return v ? v : "";
  }

  // The program's own accessible id wins and the "id" attribute stands in when it is empty.
  // describe_here applies the same order; keep the two alike, or a search would miss elements by
  // the id they were described with.
  static std::string automation_id_of(AtspiAccessible* obj) {
    GErr err;
    std::string id = take_string(atspi_accessible_get_accessible_id(obj, err.out()));
    if (!id.empty()) return id;
    GHashTable* attrs = atspi_accessible_get_attributes(obj, err.out());
    id = attribute(attrs, "id");
    if (attrs) g_hash_table_unref(attrs);
    return id;
  }

  Result<ElementInfo> describe_here(const AtspiNode& n, unsigned fields, WindowClasses& classes) {
    namespace f = element_field;
    ElementInfo info;
    GErr err;
    // The root is described from constants, whatever fields are asked for, without a call to the
    // bus.
    if (n.is_root) {
      info.name = "Desktop";
      info.control_type = ct::pane;
      info.enabled = true;
      return info;
    }
    AtspiRole role = atspi_accessible_get_role(n.obj, err.out());
    // The role is the one read that fails the description; errors of the later reads are not
    // reported, so a program that answers in part is still described.
    if (err) return fail_text(err.text());
    info.control_type = control_type_of(role);
    info.password = role == ATSPI_ROLE_PASSWORD_TEXT;
    if (fields & f::name) info.name = take_string(atspi_accessible_get_name(n.obj, err.out()));
    if (fields & (f::automation_id | f::class_name)) {
      GHashTable* attrs = nullptr;
      if (fields & f::automation_id) {
        info.automation_id = take_string(atspi_accessible_get_accessible_id(n.obj, err.out()));
      }
      // Attributes cost a call to the program, so they are fetched when the class is wanted or the
      // accessible id turned out empty.
      if ((fields & f::class_name) || info.automation_id.empty()) attrs = atspi_accessible_get_attributes(n.obj, err.out());
      if ((fields & f::automation_id) && info.automation_id.empty()) info.automation_id = attribute(attrs, "id");
      if (fields & f::class_name) info.class_name = attribute(attrs, "class");
      if (attrs) g_hash_table_unref(attrs);
    }
    // The process id is also needed as a key for the window class lookup below; when the caller
    // did not ask for it, it is cleared again afterwards.
    bool need_pid = (fields & f::process) || ((fields & f::class_name) && info.class_name.empty() && is_window_role(role));
    if (need_pid) {
      info.process_id = atspi_accessible_get_process_id(n.obj, err.out());
      if (err) info.process_id = 0;
    }
    if ((fields & f::class_name) && info.class_name.empty() && is_window_role(role) && windows_) {
      if (!classes.read) {
        // Set before the list is fetched, so a failed fetch is not repeated within the operation.
        classes.read = true;
        if (auto list = windows_->list()) classes.list = std::move(*list);
      }
      std::string title = (fields & f::name) ? info.name : take_string(atspi_accessible_get_name(n.obj, err.out()));
      for (const auto& w : classes.list) {
        // Process and title together stand for identity. Two windows of one process with the same
        // title both get the class of the first one listed. A process id of 0 means unknown and
        // matches nothing.
        if (w.pid == info.process_id && w.pid != 0 && w.title == title) {
          info.class_name = w.class_name;
          break;
        }
      }
    }
    if (!(fields & f::process)) info.process_id = 0;
    if (fields & f::rect) {
      if (Ref<AtspiComponent> comp(atspi_accessible_get_component_iface(n.obj)); comp) {
        if (AtspiRect* r = atspi_component_get_extents(comp.get(), ATSPI_COORD_TYPE_SCREEN, err.out())) {
          if (!err) info.rect = ElementRect{r->x, r->y, r->width, r->height};
          g_free(r);
        }
      }
    }
    if (fields & f::framework) {
      info.framework = take_string(atspi_accessible_get_toolkit_name(n.obj, err.out()));
    }
    if (fields & f::states) {
      if (AtspiStateSet* s = atspi_accessible_get_state_set(n.obj)) {
        info.enabled = atspi_state_set_contains(s, ATSPI_STATE_ENABLED) || atspi_state_set_contains(s, ATSPI_STATE_SENSITIVE);
        info.focused = atspi_state_set_contains(s, ATSPI_STATE_FOCUSED);
        if (is_toggle_role(role) || atspi_state_set_contains(s, ATSPI_STATE_CHECKABLE)) {
          // Indeterminate is tested first, so an element that reports both it and checked comes
          // out as indeterminate.
          info.toggle = atspi_state_set_contains(s, ATSPI_STATE_INDETERMINATE) ? ToggleState::indeterminate
                        : atspi_state_set_contains(s, ATSPI_STATE_CHECKED)     ? ToggleState::on
                                                                               : ToggleState::off;
        }
        g_object_unref(s);
      }
    }
    return info;
  }

  Client* client_;
  std::shared_ptr<TopLevelWindows> windows_;
  AtspiOptions options_;
};

}  // namespace

std::shared_ptr<Accessibility> make_linux_accessibility(std::shared_ptr<TopLevelWindows> windows, AtspiOptions options) {
  // Shared ownership is required: run() calls shared_from_this, which throws for an object no
  // shared_ptr owns.
  return std::make_shared<AtspiAccessibility>(std::move(windows), options);
}

}  // namespace orbitane::platform
