#pragma once
// Tells the desktop that file types or their handlers changed, so that file managers and the
// "open with" machinery pick up the new registrations.

namespace orbitane::platform {

class AssociationNotifier {
 public:
  AssociationNotifier() = default;
  AssociationNotifier(const AssociationNotifier&) = delete;
  AssociationNotifier& operator=(const AssociationNotifier&) = delete;
  virtual ~AssociationNotifier() = default;

  // Best effort: never fails, returns once the desktop's caches are refreshed. Thread-safe.
  virtual void associations_changed() = 0;
};

}  // namespace orbitane::platform
