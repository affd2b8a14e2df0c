/*
 * Keeps a table from id to window and resource, guarded by one mutex. Lookups hand out shared
 * pointers, so a resource closed during a call lives until that call lets go. The closing methods
 * take entries out under the lock and call close() after releasing it.
 */
#include "app/plugins/resources.hpp"

#include <fmt/format.h>

#include <vector>

namespace orbitane::app::plugins {

std::string Resources::invalid_text(std::uint32_t rid) { return fmt::format("resource id {} is invalid", rid); }

std::uint32_t Resources::add(std::string_view window, std::shared_ptr<Resource> r) {
  std::lock_guard lk(mu_);
  const std::uint32_t rid = next_++;
  table_.emplace(rid, Entry{std::string(window), std::move(r)});
  return rid;
}

std::shared_ptr<Resource> Resources::find(std::string_view window, std::uint32_t rid) const {
  std::lock_guard lk(mu_);
  auto it = table_.find(rid);
  // Another window's id gets the same answer as an unknown one.
  if (it == table_.end() || it->second.window != window) return nullptr;
  return it->second.resource;
}

Status Resources::close(std::string_view window, std::uint32_t rid) {
  std::shared_ptr<Resource> r;
  {
    std::lock_guard lk(mu_);
    auto it = table_.find(rid);
    if (it == table_.end() || it->second.window != window) return fail_text(invalid_text(rid));
    r = std::move(it->second.resource);
    table_.erase(it);
  }
  // Outside the lock, so a close() that calls back into this table cannot deadlock. The entry is
  // already gone, so a second close of the id fails.
  r->close();
  return {};
}

void Resources::close_window(std::string_view window) {
  std::vector<std::shared_ptr<Resource>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = table_.begin(); it != table_.end();) {
      if (it->second.window == window) {
        gone.push_back(std::move(it->second.resource));
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : gone) r->close();
}

void Resources::close_all() {
  std::map<std::uint32_t, Entry> all;
  {
    std::lock_guard lk(mu_);
    // Resources added after the swap stay open; numbering continues.
    all.swap(table_);
  }
  for (auto& [rid, e] : all) e.resource->close();
}

std::size_t Resources::size() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

}  // namespace orbitane::app::plugins
