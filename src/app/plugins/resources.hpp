#pragma once
// What plug-in calls leave open for later calls of the same page (open files, HTTP requests and
// their bodies, line readers), by resource id. A resource belongs to the window whose page made it:
// another window's page cannot use or close it. Thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orbitane::app::plugins {

class Resource {
 public:
  virtual ~Resource() = default;
  // Called when the resource is closed (by the page or with its window); the default does nothing.
  virtual void close() {}
};

class Resources {
 public:
  // The new resource's id (ids are never reused).
  std::uint32_t add(std::string_view window, std::shared_ptr<Resource> r);
  // The window's resource `rid` of type T, or "resource id <rid> is invalid".
  template <class T>
  Result<std::shared_ptr<T>> get(std::string_view window, std::uint32_t rid) const {
    auto r = std::dynamic_pointer_cast<T>(find(window, rid));
    if (!r) return fail_text(invalid_text(rid));
    return r;
  }
  // Closes and forgets it; "resource id <rid> is invalid" for none of the window's.
  Status close(std::string_view window, std::uint32_t rid);
  // Closes the window's resources (its page is gone).
  void close_window(std::string_view window);
  // Closes every resource (the application ends: requests in flight stop).
  void close_all();
  std::size_t size() const;

  static std::string invalid_text(std::uint32_t rid);

 private:
  std::shared_ptr<Resource> find(std::string_view window, std::uint32_t rid) const;
  struct Entry {
    std::string window;
    std::shared_ptr<Resource> resource;
  };
  mutable std::mutex mu_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Entry> table_;
};

}  // namespace orbitane::app::plugins
