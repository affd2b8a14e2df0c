#pragma once
// One window of the desktop shell: a GTK top-level holding one WebKit web view. Made, used and
// destroyed on the loop thread; the Window methods may be called from any thread (they are carried
// over to the loop and waited for).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/window.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace orbitane::shell {

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  // Makes the window hidden or shown as `config` says, and starts loading its page.
  static Result<std::shared_ptr<GtkShellWindow>> make(GtkBackend& backend, WebKitWebContext* web,
                                                      const WindowConfig& config, std::uint64_t stream);
  // The window showing `view`; null for a view of no window.
  static GtkShellWindow* of(WebKitWebView* view);
  ~GtkShellWindow() override;

  const std::string& label() const override { return config_.label; }
  const WindowConfig& config() const override { return config_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Status minimize() override;
  Status close() override;
  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_focused() const override;
  Result<double> scale_factor() const override;
  Status set_position(int x, int y) override;
  Status set_size(double width, double height) override;
  Result<PhysicalSize> inner_size() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalPosition> outer_position() const override;
  Status set_skip_taskbar(bool skip) override;
  Status set_theme(std::optional<std::string> theme) override;
  Result<std::optional<std::string>> theme() const override;
  Status start_dragging() override;
  Status start_resize_dragging(ResizeEdge edge) override;
  Status set_maximized(bool maximized) override;
  Result<bool> is_maximized() const override;
  Status set_fullscreen(bool fullscreen) override;
  Result<bool> is_fullscreen() const override;
  Status set_resizable(bool resizable) override;
  Result<bool> is_resizable() const override;
  Status set_min_size(std::optional<std::pair<double, double>> size) override;
  Status center() override;
  Result<PhysicalPosition> inner_position() const override;
  Status set_icon(IconPixels icon) override;
  Result<std::optional<MonitorInfo>> current_monitor() const override;
  Result<std::uint64_t> native_handle() const override;
  Status popup_menu(std::vector<MenuEntry> entries, std::optional<PhysicalPosition> at, MenuChosen chosen) override;

  // The web view's background, "#rrggbbaa" (tests).
  Result<std::string> page_background() const;

  // ---- loop thread only
  std::uint64_t stream() const { return stream_; }
  bool closed() const { return closed_; }
  // Hands a bridge message to the page (dropped when no page listens yet).
  void deliver(const std::string& message);
  void run_javascript(const std::string& script, std::function<void(Result<Json>)> done);
  // Destroys the native window without telling anyone (the backend is shutting down).
  void release();

 private:
  GtkShellWindow(GtkBackend& backend, WindowConfig config, std::uint64_t stream);
  Status build(WebKitWebContext* web);
  template <class F>
  auto loop(F&& f) const -> decltype(f());
  void on_destroyed();
  void on_message(const std::string& json, std::function<void(std::string)> reply);

  friend struct GtkWindowSignals;
  GtkBackend& backend_;
  WindowConfig config_;
  std::uint64_t stream_;
  std::string key_;  // only the injected scripts know it
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool closed_ = false, minimized_ = false, focused_ = false, released_ = false;
  bool maximized_ = false, fullscreen_ = false;
  bool dragging_ = false, dropping_ = false;  // files are over the window; they were let go
  std::optional<std::string> theme_;
  std::optional<std::pair<int, int>> requested_;  // a size asked for that the window has not taken yet
  // Keeps the window alive while GTK holds it (dropped when the widget is destroyed).
  std::shared_ptr<GtkShellWindow> self_;
};

template <class F>
auto GtkShellWindow::loop(F&& f) const -> decltype(f()) {
  return backend_.on_loop(std::forward<F>(f));
}

}  // namespace orbitane::shell
