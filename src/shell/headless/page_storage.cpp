/*
 * Loads the whole table into an ordered map once, then serves reads from the map and sends writes
 * to SQLite first. open() reads the rows and hands them to the constructor, which totals their
 * bytes. apply() checks a batch's shape, works out the size it would leave, commits it and then
 * brings the map and the total up to date, so a refused batch leaves both as they were. One mutex
 * guards the map, the total and the database handle.
 */
#include "shell/headless/page_storage.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace orbitane::shell {
namespace fs = std::filesystem;

PageStorage::PageStorage(sqlite::Database db, std::map<std::string, std::string, std::less<>> items, std::size_t limit)
    : db_(std::move(db)), items_(std::move(items)), limit_(limit) {
  for (const auto& [k, v] : items_) bytes_ += k.size() + v.size();
}

Result<std::unique_ptr<PageStorage>> PageStorage::open(const fs::path& file, std::size_t limit) {
  std::error_code ec;
  // The error code keeps this call from throwing; a folder that could not be made shows as the
  // failure to open the file below.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  // WAL with synchronous NORMAL: a committed batch survives the process being killed.
  auto db = sqlite::Database::open(file);
  if (!db) return std::unexpected(db.error());
  if (auto st = db->exec("CREATE TABLE IF NOT EXISTS items (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;"); !st)
    return std::unexpected(st.error());
  std::map<std::string, std::string, std::less<>> items;
  {
    // The statement lives in its own block, so it is gone before db is moved into the new object.
    auto rows = db->prepare("SELECT key, value FROM items");
    if (!rows) return std::unexpected(rows.error());
    for (;;) {
      auto more = rows->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      items.emplace(rows->column_text(0), rows->column_text(1));
    }
  }
  return std::unique_ptr<PageStorage>(new PageStorage(std::move(*db), std::move(items), limit));
}

std::string PageStorage::snapshot() const {
  Json out = Json::object();
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, v] : items_) out[k] = v;
  }
  // Works on the copy, so the lock is not held while the text is made. Invalid UTF-8 is replaced
  // instead of making dump() throw.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Status PageStorage::apply(const Json& batch) {
  constexpr std::string_view kInvalid = "invalid storage batch";
  if (!batch.is_object()) return fail_text(std::string(kInvalid));
  bool clear = false;
  const Json* remove = nullptr;
  const Json* set = nullptr;
  // One unknown name or wrongly typed part refuses the whole batch; an empty object passes and
  // changes nothing.
  for (const auto& [name, value] : batch.items()) {
    if (name == "clear" && value.is_boolean()) clear = value.get<bool>();
    else if (name == "remove" && value.is_array()) remove = &value;
    else if (name == "set" && value.is_object()) set = &value;
    else return fail_text(std::string(kInvalid));
  }
  if (remove && !std::ranges::all_of(*remove, [](const Json& k) { return k.is_string(); })) return fail_text(std::string(kInvalid));
  if (set && !std::ranges::all_of(*set, [](const Json& v) { return v.is_string(); })) return fail_text(std::string(kInvalid));

  std::lock_guard lk(mu_);
  // The size the items will have, checked against the limit before anything is written: from the
  // keys the batch touches alone (their value's size after it; none when removed).
  std::map<std::string_view, std::optional<std::size_t>> touched;
  if (remove) {
    for (const auto& k : *remove) touched[k.get_ref<const std::string&>()] = std::nullopt;
  }
  // Follows the removals, so a key in both parts counts with its new value, as the writes below
  // leave it.
  if (set) {
    for (const auto& [k, v] : set->items()) touched[k] = v.get_ref<const std::string&>().size();
  }
  std::size_t bytes = clear ? 0 : bytes_;
  // With 10 bytes held, setting "a" from "xyz" to "hello" gives 10 - 4 + 6 = 12, which a limit of
  // 12 still admits. After a clear the sum starts at 0, so old sizes are not subtracted.
  for (const auto& [k, after] : touched) {
    if (auto was = items_.find(k); !clear && was != items_.end()) bytes -= k.size() + was->second.size();
    if (after) bytes += k.size() + *after;
  }
  if (bytes > limit_) return fail_text("storage quota exceeded");

  auto st = db_.transaction([&]() -> Status {
    if (clear) {
      if (auto s = db_.exec("DELETE FROM items;"); !s) return s;
    }
    if (remove && !remove->empty()) {
      auto del = db_.prepare("DELETE FROM items WHERE key = ?1");
      if (!del) return std::unexpected(del.error());
      for (const auto& k : *remove) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        del->reset();
        if (auto s = del->bind(1, std::string_view(k.get_ref<const std::string&>())); !s) return s;
        if (auto s = del->run(); !s) return s;
      }
    }
    if (set && !set->empty()) {
      auto put = db_.prepare("INSERT INTO items (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
      if (!put) return std::unexpected(put.error());
      for (const auto& [k, v] : set->items()) {
        put->reset();
        if (auto s = put->bind_all(std::string_view(k), std::string_view(v.get_ref<const std::string&>())); !s) return s;
        if (auto s = put->run(); !s) return s;
      }
    }
    return {};
  });
  if (!st) return st;
  // Reached once the transaction has succeeded; repeats its order of clear, remove, set.
  if (clear) items_.clear();
  if (remove) {
    for (const auto& k : *remove) {
      if (auto it = items_.find(k.get_ref<const std::string&>()); it != items_.end()) items_.erase(it);
    }
  }
  if (set) {
    for (const auto& [k, v] : set->items()) items_.insert_or_assign(k, v.get<std::string>());
  }
  bytes_ = bytes;
  return {};
}

}  // namespace orbitane::shell
