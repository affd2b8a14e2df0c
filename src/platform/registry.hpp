#pragma once
// The per-user registry: a tree of keys addressed by backslash-separated paths ("Software\Classes"),
// each key holding an optional default (unnamed) text value. Key names compare without regard to
// ASCII letter case and keep the case they were created with. A fresh store already holds the
// standard keys "Software" and "Software\Classes".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace orbitane::platform {

enum class RegistryAccess { read, write };

class Registry {
 public:
  using Handle = std::uint64_t;
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  virtual ~Registry() = default;
  // Every method is thread-safe; handles are numbers owned by the caller until close_key.

  // Opens an existing key of the per-user hive. Error: the key does not exist, or the store cannot
  // be read (with write access: cannot be written either).
  virtual Result<Handle> open_user_key(std::string_view path, RegistryAccess access) = 0;
  // Creates the sub-key `sub_path` (and any missing keys on the way) of an open key, or opens it
  // when it exists; the new handle has write access. Error: `parent` is not open for writing, or
  // the store cannot be written.
  virtual Result<Handle> create_key(Handle parent, std::string_view sub_path) = 0;
  // Sets the default value of an open key; it is stored when the call returns. Error: the key is
  // not open for writing, or the store cannot be written.
  virtual Status set_default_value(Handle key, std::string_view value) = 0;
  // Closes an open key; an unknown handle is ignored.
  virtual void close_key(Handle key) = 0;
  // The default value of a key of the per-user hive: none when the key or its value is absent.
  // Error: the store cannot be read.
  virtual Result<std::optional<std::string>> default_value(std::string_view path) = 0;
};

// An open key, closed when it goes out of scope.
class RegistryKey {
 public:
  RegistryKey(Registry& registry, Registry::Handle handle) : registry_(&registry), handle_(handle) {}
  RegistryKey(RegistryKey&& o) noexcept : registry_(std::exchange(o.registry_, nullptr)), handle_(o.handle_) {}
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (registry_) registry_->close_key(handle_);
  }
  Registry::Handle handle() const { return handle_; }

 private:
  Registry* registry_;
  Registry::Handle handle_;
};

// How every implementation reads key paths: components without empty parts, joined by "\";
// registry_fold gives the form two paths that name one key share (ASCII letters lower-cased).
std::string registry_join(std::string_view parent, std::string_view child);
std::string registry_fold(std::string_view path);

}  // namespace orbitane::platform
