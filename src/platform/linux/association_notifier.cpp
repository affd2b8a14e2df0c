#include "platform/association_notifier.hpp"

#include "platform/linux/freedesktop.hpp"

namespace orbitane::platform {

void LinuxAssociationNotifier::associations_changed() {
  freedesktop::refresh_mime_database();
  freedesktop::refresh_desktop_database();
}

}  // namespace orbitane::platform
