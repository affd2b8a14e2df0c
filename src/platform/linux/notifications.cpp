/*
 * Sends desktop notifications through libnotify and keeps the most recent ones so they can be
 * closed by id. show adds an id and object pair to shown_; close, the service's "closed" signal or
 * the size limit takes it out again. The list holds one reference to each object, given back by
 * drop. One mutex covers the list and the libnotify calls of show, close and open.
 */
#include "platform/linux/notifications.hpp"

#include <libnotify/notify.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace orbitane::platform {
namespace {

class LinuxNotifications final : public Notifications {
 public:
  explicit LinuxNotifications(std::string app_name) : app_name_(std::move(app_name)) {}
  ~LinuxNotifications() override {
    // The signal handlers carry a pointer to this object, so they are disconnected before it goes.
    for (auto& [id, note] : shown_) drop(note);
  }

  Result<std::uint32_t> show(const Notification& n) override {
    std::lock_guard lk(mu_);
    // libnotify is initialised at the first show; a failed attempt is tried again at the next one.
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) return fail_text("cannot reach the notification service");
    NotifyNotification* note = notify_notification_new(n.title.c_str(), n.body.empty() ? nullptr : n.body.c_str(),
                                                       n.icon.empty() ? nullptr : n.icon.c_str());
    GError* error = nullptr;
    const bool ok = notify_notification_show(note, &error);
    if (!ok) {
      g_object_unref(note);
      std::string e = error ? error->message : "the notification service refused it";
      if (error) g_error_free(error);
      return fail("cannot show the notification: {}", e);
    }
    gint id = 0;
    g_object_get(note, "id", &id, nullptr);
    // Kept to be closed later; the user's closing it is told by the service where a loop runs.
    g_signal_connect(note, "closed", G_CALLBACK(on_closed), this);
    shown_.emplace_back(static_cast<std::uint32_t>(id), note);
    // The 65th notification pushes out the oldest, whose id close then no longer knows.
    while (shown_.size() > kKept) {
      drop(shown_.front().second);
      shown_.erase(shown_.begin());
    }
    return static_cast<std::uint32_t>(id);
  }

  Status close(std::uint32_t id) override {
    std::lock_guard lk(mu_);
    auto it = std::ranges::find(shown_, id, &Shown::first);
    // An id that is unknown, already closed or pushed out counts as success.
    if (it == shown_.end()) return {};
    NotifyNotification* note = it->second;
    shown_.erase(it);
    // on_closed locks mu_, which is held here, so it must be disconnected before the close call
    // can raise the signal.
    g_signal_handlers_disconnect_by_data(note, this);
    GError* error = nullptr;
    const bool ok = notify_notification_close(note, &error);
    // The entry has left the list by now, so the reference is released whether or not the service
    // agreed.
    drop(note);
    if (!ok) {
      std::string e = error ? error->message : "the notification service refused it";
      if (error) g_error_free(error);
      return fail("cannot close the notification: {}", e);
    }
    return {};
  }

  std::vector<std::uint32_t> open() const override {
    std::lock_guard lk(mu_);
    std::vector<std::uint32_t> out;
    for (const auto& [id, note] : shown_) out.push_back(id);
    return out;
  }

 private:
  using Shown = std::pair<std::uint32_t, NotifyNotification*>;
  static constexpr std::size_t kKept = 64;

  void drop(NotifyNotification* note) {
    g_signal_handlers_disconnect_by_data(note, this);
    g_object_unref(note);
  }
  static void on_closed(NotifyNotification* note, gpointer data) {
    auto* self = static_cast<LinuxNotifications*>(data);
    std::lock_guard lk(self->mu_);
    // Searched by object, since the signal hands over no id. The emission holds a reference of its
    // own, so drop may release the list's one here.
    auto it = std::ranges::find(self->shown_, note, &Shown::second);
    if (it == self->shown_.end()) return;
    self->shown_.erase(it);
    self->drop(note);
  }

  std::string app_name_;
  mutable std::mutex mu_;  // libnotify's own state is not thread-safe
  std::vector<Shown> shown_;
};

}  // namespace

std::shared_ptr<Notifications> make_linux_notifications(std::string app_name) {
  return std::make_shared<LinuxNotifications>(std::move(app_name));
}

}  // namespace orbitane::platform
