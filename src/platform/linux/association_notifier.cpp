/*
 * Refreshes the user's media-type database and then the desktop-entry cache through the
 * freedesktop helpers, and gives callers the notifier as a shared interface pointer.
 */
#include "platform/linux/association_notifier.hpp"

#include "platform/linux/freedesktop.hpp"

namespace orbitane::platform {

void LinuxAssociationNotifier::associations_changed() {
  freedesktop::refresh_mime_database();
  freedesktop::refresh_desktop_database();
}

std::shared_ptr<AssociationNotifier> make_linux_association_notifier() {
  return std::make_shared<LinuxAssociationNotifier>();
}

}  // namespace orbitane::platform
