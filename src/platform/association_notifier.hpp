#pragma once
// Tells the desktop that file types or their handlers changed, so that file managers and the
// "open with" machinery pick up the new registrations.
#include "platform/sim_recorder.hpp"

namespace orbitane::platform {

class AssociationNotifier {
 public:
  virtual ~AssociationNotifier() = default;
  // Best effort: never fails, returns once the desktop's caches are refreshed. Thread-safe.
  virtual void associations_changed() = 0;
};

// Rebuilds the user's media-type database ($XDG_DATA_HOME/mime) and desktop-entry cache
// ($XDG_DATA_HOME/applications) with the desktop's own tools, when they are installed.
class LinuxAssociationNotifier final : public AssociationNotifier {
 public:
  void associations_changed() override;
};

// Records "associations_changed".
class SimAssociationNotifier final : public AssociationNotifier, public SimRecorder {
 public:
  void associations_changed() override;
};

}  // namespace orbitane::platform
