/*
 * Keeps a tray icon as a record instead of drawing one. Setters and removal pass through change(),
 * which edits the record under mu_ and then notifies the listener unlocked. A click may store the
 * menu's entries in open_, from which choose_menu_entry() later takes a choice.
 */
#include "shell/headless/headless_tray.hpp"

namespace orbitane::shell {

// f runs with mu_ held, so it must not call the tray's locking methods. After removal each change
// fails, a second remove() included.
Status HeadlessTray::change(const std::function<void(Shown&)>& f) {
  std::function<void()> changed;
  {
    std::lock_guard lk(mu_);
    if (shown_.removed) return fail_text("the tray icon was removed");
    f(shown_);
    changed = on_change_;
  }
  if (changed) changed();
  return {};
}

void HeadlessTray::on_change(std::function<void()> f) {
  std::lock_guard lk(mu_);
  on_change_ = std::move(f);
}
Status HeadlessTray::set_icon(const std::filesystem::path& icon) { return change([&](Shown& s) { s.icon = icon; }); }
Status HeadlessTray::set_tooltip(const std::string& text) { return change([&](Shown& s) { s.tooltip = text; }); }
Status HeadlessTray::set_title(const std::string& text) { return change([&](Shown& s) { s.title = text; }); }
Status HeadlessTray::set_visible(bool visible) { return change([&](Shown& s) { s.visible = visible; }); }
Status HeadlessTray::set_menu_on_left_click(bool on) { return change([&](Shown& s) { s.menu_on_left_click = on; }); }
// Does not go through change(), so the listener hears nothing of a new menu. An empty entries
// function leaves has_menu false.
Status HeadlessTray::set_menu(TrayMenu entries, MenuChosen chosen) {
  std::lock_guard lk(mu_);
  if (shown_.removed) return fail_text("the tray icon was removed");
  shown_.has_menu = static_cast<bool>(entries);
  menu_ = std::move(entries);
  chosen_ = std::move(chosen);
  return {};
}
Status HeadlessTray::remove() {
  return change([&](Shown& s) {
    s.removed = true;
    s.visible = false;
  });
}
HeadlessTray::Shown HeadlessTray::shown() const {
  std::lock_guard lk(mu_);
  return shown_;
}

void HeadlessTray::click(const TrayEvent& ev) {
  TrayMenu menu;
  {
    std::lock_guard lk(mu_);
    if (shown_.removed) return;
    const bool opens = ev.kind == TrayEventKind::click && ev.state == ButtonState::up &&
                       (ev.button == MouseButton::right || (ev.button == MouseButton::left && shown_.menu_on_left_click));
    if (opens) menu = menu_;
  }
  // The entries are built anew for this opening, outside the lock, so the function may call the
  // tray.
  if (menu) {
    auto entries = menu();
    std::lock_guard lk(mu_);
    open_ = std::move(entries);
  }
  if (config_.on_event) config_.on_event(*this, ev);
}

std::optional<std::vector<MenuEntry>> HeadlessTray::open_menu() const {
  std::lock_guard lk(mu_);
  return open_;
}

bool HeadlessTray::choose_menu_entry(const std::string& id) {
  MenuChosen chosen;
  {
    std::lock_guard lk(mu_);
    if (!open_) return false;
    open_.reset();
    // Copied, not taken, so the handler also serves later openings. The id is passed on without a
    // check against the entries.
    chosen = chosen_;
  }
  if (chosen) chosen(id);
  return true;
}

}  // namespace orbitane::shell
