#pragma once
#include <memory>

#include "platform/association_notifier.hpp"

namespace orbitane::platform {

// Rebuilds the user's media-type database ($XDG_DATA_HOME/mime) and desktop-entry cache
// ($XDG_DATA_HOME/applications) with the desktop's own tools, when they are installed.
class LinuxAssociationNotifier final : public AssociationNotifier {
 public:
  void associations_changed() override;
};

std::shared_ptr<AssociationNotifier> make_linux_association_notifier();

}  // namespace orbitane::platform
