/*
 * Runs one application window: a GTK toplevel holding a WebKit view, and the messages between its
 * page and the application. make() builds the widgets and lets the object own itself until GTK
 * destroys the toplevel, when on_destroyed() clears the pointers. GtkWindowSignals keeps the state
 * flags current and forwards focus, drag and page events; page calls go through message() to
 * on_message(), which checks the window's key before invoking a command. Operations and queries
 * run on the loop thread through loop() and fail once the window is closed. Positions and reported
 * sizes are physical pixels, converted from GTK's logical ones by the scale factor.
 */
#include "shell/gtk/gtk_window.hpp"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>
// Xlib's own names that clash with ours.
#undef Status
#undef None

#include <cctype>
#include <cmath>
#include <tuple>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/dropped_paths.hpp"
#include "shell/gtk/gtk_menu.hpp"

namespace orbitane::shell {
namespace {

// Names both the signal detail and the registered handler in build(), which have to match. Pages
// post to it as window.webkit.messageHandlers.orbitane.
constexpr const char* kHandlerName = "orbitane";
constexpr const char* kSelfKey = "orbitane-window";

// The page address a window config names: the application's pages through the page scheme.
std::string page_address(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  // An empty url means index.html, and one leading slash is dropped so that the join below gives a
  // single one: "/a.html" and "a.html" lead to the same address.
  std::string path = url.empty() ? "index.html" : url;
  if (path.front() == '/') path.erase(0, 1);
  return std::string(kPageOrigin) + "/" + path;
}

// A script's text wrapped so that it gets the window's identity and nothing else sees it.
std::string wrapped(const std::string& script, const std::string& ipc) {
  // The newline before the closing brace ends a line comment on the script's last line, which
  // would otherwise swallow the rest.
  return "(function(__ORBITANE_IPC__){" + script + "\n})(" + ipc + ");";
}

// Negative sizes count as 0 before the cast to unsigned, where they would turn into huge numbers:
// -1 gives 0, and 640 at scale 2 gives 1280.
std::uint32_t scaled(int v, int scale) { return static_cast<std::uint32_t>(std::max(0, v) * scale); }

GdkWindow* gdk_of(GtkWidget* w) { return w ? gtk_widget_get_window(w) : nullptr; }

}  // namespace

// GTK and WebKit signal handlers, with access to the window's insides.
// A transparent page shows what is behind its window only where a compositor blends the window
// in; without one its clear parts are black under the page's dark text. It then gets the opaque
// background of its pages' theme (transparent pages are always light).
constexpr GdkRGBA kClearBackground{0, 0, 0, 0};
constexpr GdkRGBA kOpaqueBackground{0xFA / 255.0, 0xFC / 255.0, 0xFD / 255.0, 1};

bool blends(GtkWidget* window) {
  // The last test looks at the window's own visual: build() picks the alpha visual only if a
  // compositor runs at that time, so a window left on a visual without alpha stays opaque even
  // when one starts later.
  GdkScreen* screen = gtk_widget_get_screen(window);
  return gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen) &&
         gtk_widget_get_visual(window) == gdk_screen_get_rgba_visual(screen);
}

void set_page_background(WebKitWebView* view, GtkWidget* window) {
  webkit_web_view_set_background_color(view, blends(window) ? &kClearBackground : &kOpaqueBackground);
}

struct GtkWindowSignals {
  // A compositor started or went away: a transparent window's page follows.
  static void composited_changed(GdkScreen*, gpointer view) {
    set_page_background(WEBKIT_WEB_VIEW(view), gtk_widget_get_toplevel(GTK_WIDGET(view)));
  }

  // TRUE keeps GTK from destroying the window, which then stays open until close() or release();
  // FALSE lets the default handler destroy it, which leads to on_destroyed().
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkShellWindow*>(data);
    // The page that takes close requests decides; otherwise the window closes.
    return w->backend_.app() && w->backend_.app()->close_requested(w->label()) ? TRUE : FALSE;
  }
  static void destroy(GtkWidget*, gpointer data) { static_cast<GtkShellWindow*>(data)->on_destroyed(); }
  static gboolean focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkShellWindow*>(data);
    w->focused_ = true;
    if (w->backend_.app()) w->backend_.app()->emit_to(w->label(), kWindowFocusEvent, Json{{"label", w->label()}});
    return FALSE;
  }
  static gboolean focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkShellWindow*>(data);
    w->focused_ = false;
    if (w->backend_.app()) w->backend_.app()->emit_to(w->label(), kWindowBlurEvent, Json{{"label", w->label()}});
    return FALSE;
  }
  // Files dragged from the desktop: the page's own drop event carries no paths, so the window
  // names them in its drag-drop event. WebKit goes on to handle the drag as usual.
  static void drag_event(GtkShellWindow* w, std::string_view type, Json paths = Json::array()) {
    if (w->backend_.app()) w->backend_.app()->emit_to(w->label(), kWindowDragDropEvent, Json{{"type", type}, {"paths", std::move(paths)}});
  }
  static gboolean drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
    auto* w = static_cast<GtkShellWindow*>(data);
    // Motion is signalled again and again while the pointer moves, so the flag limits "enter" to
    // one per pass over the view; drag_leave and a drop reset it.
    if (!w->dragging_) {
      w->dragging_ = true;
      drag_event(w, "enter");
    }
    return FALSE;
  }
  static void drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<GtkShellWindow*>(data);
    if (!w->dragging_) return;
    w->dragging_ = false;
    drag_event(w, "leave");
  }
  static gboolean drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
    // FALSE leaves the signal to WebKit's own handler; TRUE would stop it here and the page would
    // get no drop.
    static_cast<GtkShellWindow*>(data)->dropping_ = true;
    return FALSE;
  }
  // The data also comes while the drag only passes over the page; it is a drop after drag-drop.
  static void drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data) {
    auto* w = static_cast<GtkShellWindow*>(data);
    if (!w->dropping_) return;
    w->dropping_ = false;
    w->dragging_ = false;
    // These views point into list, so it is freed only after dropped_paths has turned them into
    // paths.
    std::vector<std::string_view> uris;
    gchar** list = selection ? gtk_selection_data_get_uris(selection) : nullptr;
    for (gchar** u = list; u && *u; ++u) uris.emplace_back(*u);
    Json paths = Json::array();
    for (auto& p : dropped_paths(uris)) paths.push_back(std::move(p));
    g_strfreev(list);
    // A drop that yields no path, such as dragged text, sends no event.
    if (!paths.empty()) drag_event(w, "drop", std::move(paths));
  }
  static gboolean configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* w = static_cast<GtkShellWindow*>(data);
    // The size asked for by set_size() holds until a configure event of exactly that size arrives;
    // events still carrying an older size leave it in place. After 800 by 600 was asked for, one
    // saying 640 by 480 changes nothing.
    if (w->requested_ && w->requested_->first == e->width && w->requested_->second == e->height) w->requested_.reset();
    return FALSE;
  }
  static gboolean window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* w = static_cast<GtkShellWindow*>(data);
    w->minimized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->maximized_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    w->fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }
  // Pages of the application, files of the asset protocol and in-page anchors only: anything
  // else is not loaded in a window of the application.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Requests for a new window, such as links with target=_blank, are dropped whatever their
      // address; TRUE tells WebKit that the decision has been made.
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string_view uri = webkit_uri_request_get_uri(req);
    // The two schemes are compared with "://" attached, so a longer scheme that merely starts with
    // the same letters does not pass.
    const bool own = uri.starts_with(std::string(kPageScheme) + "://") || uri.starts_with(std::string(kAssetScheme) + "://") ||
                     uri.starts_with("about:") || uri.starts_with("data:") || uri.starts_with("blob:");
    if (own) return FALSE;
    log::warn(fmt::format("[Shell] navigation to {} refused", log::quoted(uri)));
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  // A new document: what the one before it left open (its listeners, its resources) is let go.
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<GtkShellWindow*>(data);
    // Committed is the point at which the new document replaces the old one; acting at the start
    // of a load would drop the old page's listeners even when that load then fails.
    if (event == WEBKIT_LOAD_COMMITTED && w->backend_.app()) w->backend_.app()->page_replaced(w->label());
  }
  static void process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<GtkShellWindow*>(data);
    log::warn(fmt::format("[Shell] the page of window {} ended ({}); reloading it", w->label(), static_cast<int>(reason)));
    webkit_web_view_reload(view);
  }
  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<GtkShellWindow*>(data);
    char* json = jsc_value_to_json(value, 0);
    // A value with no JSON form gives "null" here; on_message() then answers "invalid message",
    // since it accepts objects only.
    std::string text = json ? json : "null";
    g_free(json);
    JSCContext* js = jsc_value_get_context(value);
    // The answer may come after this handler has returned, so the context and the reply are kept
    // by references that Held gives back.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    // Answered once, on the loop thread.
    struct Held {
      JSCContext* js;
      WebKitScriptMessageReply* reply;
      ~Held() {
        if (reply) webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      }
    };
    auto held = std::make_shared<Held>(js, reply);
    w->on_message(text, [held](std::string answer) {
      // A second answer is ignored: the first one clears reply.
      if (!held->reply) return;
      JSCValue* v = jsc_value_new_from_json(held->js, answer.c_str());
      webkit_script_message_reply_return_value(held->reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(held->reply);
      held->reply = nullptr;
    });
    return TRUE;
  }
};

// key_ is a random token made per window; build() gives it to the init scripts and on_message()
// asks for it back.
GtkShellWindow::GtkShellWindow(GtkBackend& backend, WindowConfig config, std::uint64_t stream)
    : backend_(backend), config_(std::move(config)), stream_(stream), key_(random_token()) {}

GtkShellWindow::~GtkShellWindow() = default;

GtkShellWindow* GtkShellWindow::of(WebKitWebView* view) {
  return static_cast<GtkShellWindow*>(g_object_get_data(G_OBJECT(view), kSelfKey));
}

Result<std::shared_ptr<GtkShellWindow>> GtkShellWindow::make(GtkBackend& backend, WebKitWebContext* web,
                                                             const WindowConfig& config, std::uint64_t stream) {
  std::shared_ptr<GtkShellWindow> w(new GtkShellWindow(backend, config, stream));
  if (auto st = w->build(web); !st) return fail_text(st.error());
  // The window holds itself, so it lives as long as its GTK toplevel even if the caller drops the
  // result; on_destroyed() breaks the cycle.
  w->self_ = w;
  return w;
}

Status GtkShellWindow::build(WebKitWebContext* web) {
  const WindowConfig& c = config_;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, c.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(std::lround(c.width)), static_cast<int>(std::lround(c.height)));
  gtk_window_set_decorated(win, c.decorations);
  gtk_window_set_resizable(win, c.resizable);
  gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, c.skip_taskbar);
  gtk_window_set_keep_above(win, c.always_on_top);
  gtk_window_set_keep_below(win, c.always_on_bottom);
  gtk_window_set_accept_focus(win, c.focusable);
  gtk_window_set_focus_on_map(win, c.focus);
  gtk_window_set_deletable(win, c.closable);
  if (c.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (c.visible_on_all_workspaces) gtk_window_stick(win);
  if (c.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen)) {
      // The visual has to be chosen before the window is realized further down. App-paintable
      // stops GTK from drawing the theme's background behind the page.
      gtk_widget_set_visual(window_, rgba);
      gtk_widget_set_app_paintable(window_, TRUE);
    }
  }

  content_ = webkit_user_content_manager_new();
  // What the init scripts receive as __ORBITANE_IPC__. The stream number is sent as text, as a
  // 64-bit value can exceed what a JavaScript number holds exactly (2^53).
  const std::string ipc = to_compact(Json{{"label", c.label}, {"key", key_}, {"stream", std::to_string(stream_)}});
  for (const auto& script : backend_.app()->config().init_scripts) {
    // Top frame only: a frame embedded in the page is not given the key. Injection at document
    // start puts these scripts ahead of the page's own.
    WebKitUserScript* us = webkit_user_script_new(wrapped(script, ipc).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, us);
    webkit_user_script_unref(us);
  }
  // Connected before the handler is registered, so that no message can arrive unheard.
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(GtkWindowSignals::message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, nullptr);

  // The context and content manager can be set at construction only, hence g_object_new. The view
  // takes its own reference to content_; the one held here is dropped in on_destroyed().
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content_,
                                       "is-controlled-by-automation", FALSE, nullptr));
  g_object_set_data(G_OBJECT(view_), kSelfKey, this);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(GtkWindowSignals::decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(GtkWindowSignals::create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(GtkWindowSignals::load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(GtkWindowSignals::process_gone), this);
  if (c.drag_drop) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(GtkWindowSignals::drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(GtkWindowSignals::drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(GtkWindowSignals::drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(GtkWindowSignals::drag_data), this);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (c.transparent) {
    set_page_background(view_, window_);
    // Disconnected when the view goes.
    g_signal_connect_object(gtk_widget_get_screen(window_), "composited-changed",
                            G_CALLBACK(GtkWindowSignals::composited_changed), view_, GConnectFlags(0));
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(GtkWindowSignals::delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(GtkWindowSignals::destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(GtkWindowSignals::focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(GtkWindowSignals::focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(GtkWindowSignals::window_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(GtkWindowSignals::configure), this);

  // gtk_widget_show acts on one widget, so the view is shown by itself and appears once the
  // toplevel does. Realizing creates the native window while it is still hidden, which
  // native_handle() needs.
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);
  if (c.maximized) gtk_window_maximize(win);
  if (c.fullscreen) gtk_window_fullscreen(win);
  webkit_web_view_load_uri(view_, page_address(c.url).c_str());
  if (c.visible) gtk_widget_show(window_);
  return {};
}

void GtkShellWindow::on_destroyed() {
  const bool was_open = !closed_;
  closed_ = true;
  window_ = nullptr;
  view_ = nullptr;
  if (content_) {
    g_object_unref(content_);
    content_ = nullptr;
  }
  // Taking self_ into a local keeps the object alive to the end of this function; if it were
  // simply reset, the last reference could go while members are still in use.
  auto keep = std::move(self_);
  // forget() is skipped when release() started the destruction, as released_ is then set.
  if (was_open && !released_) backend_.forget(*this);
}

void GtkShellWindow::release() {
  // Set first, because gtk_widget_destroy runs on_destroyed() before it returns. Nothing may use
  // the object after that call, as its last reference may be gone.
  released_ = true;
  if (window_) gtk_widget_destroy(window_);
}

void GtkShellWindow::deliver(const std::string& message) {
  if (closed_ || !view_) return;
  // The message is pasted in as JavaScript source, so it has to be a complete expression such as
  // JSON text. The && makes this do nothing on a page that has not defined the receiver.
  std::string js = "window.__ORBITANE_DELIVER__&&window.__ORBITANE_DELIVER__(" + message + ")";
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void GtkShellWindow::run_javascript(const std::string& script, std::function<void(Result<Json>)> done) {
  if (closed_ || !view_) return done(fail_text("window closed"));
  // Moved to the heap since the answer comes after this function returns; the callback below takes
  // it back into a unique_ptr, so it is freed on success and on failure.
  auto* cb = new std::function<void(Result<Json>)>(std::move(done));
  // WebKit runs the text as the body of an async function, so a result needs a return statement,
  // and a returned promise is awaited.
  webkit_web_view_call_async_javascript_function(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Result<Json>)>> f(static_cast<std::function<void(Result<Json>)>*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!v) {
          std::string e = error ? error->message : "the script failed";
          if (error) g_error_free(error);
          return (*f)(fail_text(e));
        }
        // Undefined, and values whose JSON cannot be had or parsed, come out as null and not as an
        // error.
        Json out = nullptr;
        if (!jsc_value_is_undefined(v)) {
          char* text = jsc_value_to_json(v, 0);
          if (text) {
            auto parsed = parse_json(text);
            if (parsed) out = std::move(*parsed);
          }
          g_free(text);
        }
        g_object_unref(v);
        (*f)(std::move(out));
      },
      cb);
}

// A page's call: {"key", "cmd", "payload" | "bytes" (Base64)}. The caller is this window and the
// origin of the document it shows now; nothing the page wrote says who it is.
void GtkShellWindow::on_message(const std::string& json, std::function<void(std::string)> reply) {
  // Borrows reply, so it can be used only until reply is moved into sink.
  auto answer_error = [&](const std::string& e) { reply(to_compact(Json{{"err", e}})); };
  auto msg = parse_json(json);
  if (!msg || !msg->is_object()) return answer_error("invalid message");
  auto key = msg->find("key");
  // The key is tested before the command is looked at, so a caller without it gets the same answer
  // whether or not the rest is well formed.
  if (key == msg->end() || !key->is_string() || !same_secret(key->get_ref<const std::string&>(), key_))
    return answer_error("unauthorized");
  auto cmd = msg->find("cmd");
  if (cmd == msg->end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return answer_error("invalid message");
  Payload payload = Json::object();
  // A bytes string wins over payload, and one that is not strict Base64 ends the call with an
  // error. With neither of them, or a null payload, the command gets an empty object.
  if (auto b = msg->find("bytes"); b != msg->end() && b->is_string()) {
    auto bytes = base64::decode_strict(b->get_ref<const std::string&>());
    if (!bytes) return answer_error("invalid message");
    payload = BytesPayload{std::move(*bytes)};
  } else if (auto p = msg->find("payload"); p != msg->end() && !p->is_null()) {
    payload = std::move(*p);
  }
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  std::string origin = origin_of(uri ? uri : "");
  GtkBackend& backend = backend_;
  // Holds the backend and not this window, as the answer may come when the window is already gone.
  auto sink = [&backend, reply = std::move(reply)](Result<Answer> r) {
    std::string text;
    if (r) {
      try {
        text = "{\"ok\":" + r->dump() + "}";
      } catch (const Json::exception& e) {
        text = to_compact(Json{{"err", e.what()}});
      }
    } else {
      text = to_compact(Json{{"err", r.error()}});
    }
    // Answered on the loop thread: at once when the body ran there.
    if (backend.on_loop_thread()) return reply(text);
    backend.post([reply, text = std::move(text)] { reply(text); });
  };
  backend_.app()->invoke(Invoke{cmd->get<std::string>(), std::move(payload), config_.label, std::move(origin),
                                Responder(std::move(sink))});
}

// ---------------------------------------------------------------- operations

#define ORBITANE_GTK_OP(...)                                   \
  return loop([&]() -> Status {                                \
    if (closed_ || !window_) return fail_text("window closed"); \
    __VA_ARGS__;                                               \
    return {};                                                 \
  })

// The macro makes its body a lambda for loop(), so the closed test runs on the loop thread right
// before the widgets are used. A return inside a body leaves that lambda and becomes the
// operation's result.
Status GtkShellWindow::show() { ORBITANE_GTK_OP(gtk_widget_show(window_)); }
Status GtkShellWindow::hide() { ORBITANE_GTK_OP(gtk_widget_hide(window_)); }
Status GtkShellWindow::set_focus() {
  ORBITANE_GTK_OP(gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME));
}
Status GtkShellWindow::unminimize() { ORBITANE_GTK_OP(gtk_window_deiconify(GTK_WINDOW(window_))); }
Status GtkShellWindow::minimize() { ORBITANE_GTK_OP(gtk_window_iconify(GTK_WINDOW(window_))); }
// Destroys at once, without a delete event, so the page is not asked through close_requested(). No
// member may be used after the call, as on_destroyed() may have dropped the last reference.
Status GtkShellWindow::close() { ORBITANE_GTK_OP(gtk_widget_destroy(window_)); }
Status GtkShellWindow::set_skip_taskbar(bool skip) {
  ORBITANE_GTK_OP(gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
                  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip));
}
// The window manager answers a resize later: until it has, the size asked for is the size.
Status GtkShellWindow::set_size(double width, double height) {
  // Sizes are whole logical pixels of at least 1: 800.4 gives 800 and 0.2 gives 1. requested_ then
  // stands in for the size in inner_size() and outer_size() until configure() sees it arrive.
  ORBITANE_GTK_OP(const int w = std::max(1, static_cast<int>(std::lround(width)));
                  const int h = std::max(1, static_cast<int>(std::lround(height)));
                  // A window the user may not resize takes the size of its page.
                  if (!config_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
                  gtk_window_resize(GTK_WINDOW(window_), w, h); requested_ = std::pair{w, h});
}
Status GtkShellWindow::set_position(int x, int y) {
  // Physical to logical, cut toward zero: x 301 at scale 2 moves to 150, which outer_position()
  // reads back as 300.
  ORBITANE_GTK_OP(const int s = gtk_widget_get_scale_factor(window_); gtk_window_move(GTK_WINDOW(window_), x / s, y / s));
}
Status GtkShellWindow::set_theme(std::optional<std::string> theme) {
  // The GTK setting is one for the whole process, while theme_ is this window's own; a theme other
  // than "dark", or none, turns the dark preference off.
  ORBITANE_GTK_OP(theme_ = theme;
                  // The desktop's dark variant follows the last window that asked for one.
                  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                               theme && *theme == "dark" ? TRUE : FALSE, nullptr));
}
Status GtkShellWindow::start_dragging() {
  ORBITANE_GTK_OP(GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
                  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
                  if (!pointer) return fail_text("no pointer"); int x = 0, y = 0;
                  gdk_device_get_position(pointer, nullptr, &x, &y);
                  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME));
}
Status GtkShellWindow::start_resize_dragging(ResizeEdge edge) {
  // Indexed by the numeric value of ResizeEdge, so the order has to follow that enum; a value
  // added there needs an entry here.
  static constexpr GdkWindowEdge kEdges[] = {GDK_WINDOW_EDGE_EAST,       GDK_WINDOW_EDGE_NORTH,      GDK_WINDOW_EDGE_NORTH_EAST,
                                             GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_SOUTH,      GDK_WINDOW_EDGE_SOUTH_EAST,
                                             GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_WEST};
  ORBITANE_GTK_OP(if (!gtk_window_get_resizable(GTK_WINDOW(window_))) return fail_text("the window is not resizable");
                  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
                  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
                  if (!pointer) return fail_text("no pointer"); int x = 0, y = 0;
                  gdk_device_get_position(pointer, nullptr, &x, &y);
                  gtk_window_begin_resize_drag(GTK_WINDOW(window_), kEdges[static_cast<int>(edge)], 1, x, y, GDK_CURRENT_TIME));
}
// The window manager tells of the new state later: until then the state asked for is the state.
Status GtkShellWindow::set_maximized(bool on) {
  ORBITANE_GTK_OP(if (on) gtk_window_maximize(GTK_WINDOW(window_)); else gtk_window_unmaximize(GTK_WINDOW(window_));
                  maximized_ = on);
}
Status GtkShellWindow::set_fullscreen(bool on) {
  ORBITANE_GTK_OP(if (on) gtk_window_fullscreen(GTK_WINDOW(window_)); else gtk_window_unfullscreen(GTK_WINDOW(window_));
                  fullscreen_ = on);
}
Status GtkShellWindow::set_resizable(bool on) { ORBITANE_GTK_OP(gtk_window_set_resizable(GTK_WINDOW(window_), on)); }
Status GtkShellWindow::set_min_size(std::optional<std::pair<double, double>> size) {
  // With no size the flags are 0, which takes an earlier minimum away. Given sizes are rounded and
  // kept at 1 or more, so 0.3 becomes 1.
  ORBITANE_GTK_OP(GdkGeometry g{}; if (size) {
    g.min_width = std::max(1, static_cast<int>(std::lround(size->first)));
    g.min_height = std::max(1, static_cast<int>(std::lround(size->second)));
  } gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, size ? GDK_HINT_MIN_SIZE : GdkWindowHints(0)));
}
Status GtkShellWindow::center() {
  // Monitors are looked up before the macro's body, through calls of their own. A window whose
  // centre lies on no monitor is placed on the first one.
  auto monitor = current_monitor();
  if (!monitor) return fail_text(monitor.error());
  auto all = backend_.monitors();
  if (!all) return fail_text(all.error());
  if (!*monitor && all->empty()) return fail_text("no monitor");
  const MonitorInfo m = *monitor ? **monitor : all->front();
  ORBITANE_GTK_OP(int w = 0, h = 0; gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
                  const int s = gtk_widget_get_scale_factor(window_);
                  const int x = m.position.x / s + (static_cast<int>(m.size.width) / s - w) / 2;
                  const int y = m.position.y / s + (static_cast<int>(m.size.height) / s - h) / 2;
                  gtk_window_move(GTK_WINDOW(window_), x, y));
}
Status GtkShellWindow::set_icon(IconPixels icon) {
  // Tested before GdkPixbuf gets the data, as it reads height rows of width * 4 bytes without
  // knowing better. The product starts as size_t so that large sizes do not wrap in a narrower
  // type.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return fail_text("image data does not match its size");
  }
  // The GBytes copies the pixels, the pixbuf holds the GBytes and the window holds the pixbuf, so
  // each local reference can be dropped once the next owner has its own.
  ORBITANE_GTK_OP(GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
                  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
                  g_bytes_unref(bytes); gtk_window_set_icon(GTK_WINDOW(window_), pixbuf); g_object_unref(pixbuf));
}
#undef ORBITANE_GTK_OP

Result<bool> GtkShellWindow::is_maximized() const {
  return loop([&]() -> Result<bool> {
    if (closed_ || !window_) return fail_text("window closed");
    // The state last asked for or reported, whichever came later; GTK is not queried.
    return maximized_;
  });
}

Result<bool> GtkShellWindow::is_fullscreen() const {
  return loop([&]() -> Result<bool> {
    if (closed_ || !window_) return fail_text("window closed");
    return fullscreen_;
  });
}

Result<bool> GtkShellWindow::is_resizable() const {
  return loop([&]() -> Result<bool> {
    if (closed_ || !window_) return fail_text("window closed");
    return gtk_window_get_resizable(GTK_WINDOW(window_)) != 0;
  });
}

// The frame's corner plus the frame's left and top edges.
Result<PhysicalPosition> GtkShellWindow::inner_position() const {
  return loop([&]() -> Result<PhysicalPosition> {
    if (closed_ || !window_) return fail_text("window closed");
    const int s = gtk_widget_get_scale_factor(window_);
    GdkWindow* g = gdk_of(window_);
    if (g && gtk_widget_get_mapped(window_)) {
      int x = 0, y = 0;
      gdk_window_get_origin(g, &x, &y);
      return PhysicalPosition{x * s, y * s};
    }
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return PhysicalPosition{x * s, y * s};
  });
}

Result<std::string> GtkShellWindow::page_background() const {
  return loop([&]() -> Result<std::string> {
    if (closed_ || !view_) return fail_text("window closed");
    GdkRGBA c;
    webkit_web_view_get_background_color(view_, &c);
    // Rounded, not cut off, so a stored channel comes back as its byte: the opaque background
    // reads #fafcfdff and the clear one #00000000.
    auto byte = [](double v) { return static_cast<unsigned>(std::lround(v * 255)); };
    return fmt::format("#{:02x}{:02x}{:02x}{:02x}", byte(c.red), byte(c.green), byte(c.blue), byte(c.alpha));
  });
}

Result<bool> GtkShellWindow::is_visible() const {
  return loop([&]() -> Result<bool> {
    if (closed_ || !window_) return fail_text("window closed");
    // This is GTK's own shown flag, so a minimized or covered window still counts as visible.
    return gtk_widget_get_visible(window_) != 0;
  });
}

Result<bool> GtkShellWindow::is_minimized() const {
  return loop([&]() -> Result<bool> {
    if (closed_ || !window_) return fail_text("window closed");
    return minimized_;
  });
}

Result<bool> GtkShellWindow::is_focused() const {
  return loop([&]() -> Result<bool> {
    if (closed_ || !window_) return fail_text("window closed");
    return focused_ || gtk_window_is_active(GTK_WINDOW(window_));
  });
}

Result<double> GtkShellWindow::scale_factor() const {
  return loop([&]() -> Result<double> {
    if (closed_ || !window_) return fail_text("window closed");
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  });
}

Result<PhysicalSize> GtkShellWindow::inner_size() const {
  return loop([&]() -> Result<PhysicalSize> {
    if (closed_ || !window_) return fail_text("window closed");
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    // A size still on its way wins over GTK's, so a caller that reads straight after set_size()
    // sees what it asked for.
    if (requested_) std::tie(w, h) = *requested_;
    const int s = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{scaled(w, s), scaled(h, s)};
  });
}

Result<PhysicalSize> GtkShellWindow::outer_size() const {
  return loop([&]() -> Result<PhysicalSize> {
    if (closed_ || !window_) return fail_text("window closed");
    const int s = gtk_widget_get_scale_factor(window_);
    GdkWindow* g = gdk_of(window_);
    // Frame extents include the window manager's borders, but may still be the old ones while a
    // resize is pending; then, and while the window is not mapped, the size without the frame is
    // returned.
    if (g && gtk_widget_get_mapped(window_) && !requested_) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(g, &r);
      return PhysicalSize{scaled(r.width, s), scaled(r.height, s)};
    }
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    if (requested_) std::tie(w, h) = *requested_;
    return PhysicalSize{scaled(w, s), scaled(h, s)};
  });
}

Result<PhysicalPosition> GtkShellWindow::outer_position() const {
  return loop([&]() -> Result<PhysicalPosition> {
    if (closed_ || !window_) return fail_text("window closed");
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    const int s = gtk_widget_get_scale_factor(window_);
    return PhysicalPosition{x * s, y * s};
  });
}

Result<std::optional<std::string>> GtkShellWindow::theme() const {
  return loop([&]() -> Result<std::optional<std::string>> {
    if (closed_ || !window_) return fail_text("window closed");
    return theme_;
  });
}

// The monitor holding the window's centre.
Result<std::optional<MonitorInfo>> GtkShellWindow::current_monitor() const {
  auto centre = loop([&]() -> Result<PhysicalPosition> {
    if (closed_ || !window_) return fail_text("window closed");
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    const int s = gtk_widget_get_scale_factor(window_);
    // Half the size is added in logical pixels and the sum is scaled: x 100 and width 800 at scale
    // 2 give (100 + 400) * 2 = 1000.
    return PhysicalPosition{(x + w / 2) * s, (y + h / 2) * s};
  });
  if (!centre) return fail_text(centre.error());
  auto all = backend_.monitors();
  if (!all) return fail_text(all.error());
  for (const auto& m : *all) {
    // Left and top edges belong to a monitor, right and bottom ones do not, so x 1920 falls on the
    // second of two monitors 1920 wide side by side. The 64-bit cast keeps the sum from
    // overflowing.
    if (centre->x >= m.position.x && centre->y >= m.position.y &&
        centre->x < m.position.x + static_cast<std::int64_t>(m.size.width) &&
        centre->y < m.position.y + static_cast<std::int64_t>(m.size.height)) {
      return std::optional<MonitorInfo>(m);
    }
  }
  // Success without a monitor, for a window whose centre is outside them all; center() tells this
  // from an error.
  return std::optional<MonitorInfo>();
}

Result<std::uint64_t> GtkShellWindow::native_handle() const {
  return loop([&]() -> Result<std::uint64_t> {
    if (closed_ || !window_) return fail_text("window closed");
    GdkWindow* g = gdk_of(window_);
    // Under Wayland a GDK window is no X11 window and has no id to give.
    if (!g || !GDK_IS_X11_WINDOW(g)) return fail_text("the window has no X11 window");
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(g));
  });
}

Status GtkShellWindow::popup_menu(std::vector<MenuEntry> entries, std::optional<PhysicalPosition> at, MenuChosen chosen) {
  return loop([&]() -> Status {
    if (closed_ || !window_) return fail_text("window closed");
    GdkWindow* g = gdk_of(window_);
    if (!g || !gtk_widget_get_mapped(window_)) return fail_text("a menu opens over a shown window only");
    const int s = gtk_widget_get_scale_factor(window_);
    GdkRectangle rect{0, 0, 1, 1};
    // The position is physical and relative to the window: 300, 200 at scale 2 becomes 150, 100.
    // Without one the pointer's place in the window is used, or the corner if there is no pointer.
    if (at) {
      rect.x = at->x / s;
      rect.y = at->y / s;
    } else {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer) gdk_window_get_device_position(g, pointer, &rect.x, &rect.y, nullptr);
    }
    // The view lets editing entries act on this page, and the window as owner takes the menu along
    // if it is destroyed while open.
    popup_gtk_menu(entries, std::move(chosen), view_, window_, g, rect);
    return {};
  });
}

}  // namespace orbitane::shell
