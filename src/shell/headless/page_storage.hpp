#pragma once
// Browser mode's copy of the pages' local storage. A browser keeps local storage per origin, and
// the bridge's origin changes with its port (a taken default port, "--port=0") and with the
// browser: the program keeps the items itself, in a SQLite file of its data folder, and every page
// of the application starts from them. The desktop shell's web view keeps its own.
//
// The items are held in memory as well, so a page's start reads no file. Thread-safe.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orbitane::shell {

class PageStorage {
 public:
  // What all items (keys and values, in UTF-8 bytes) may hold together; a browser keeps about
  // five million characters per origin.
  static constexpr std::size_t kDefaultLimit = std::size_t{16} << 20;

  // Opens (or makes) the store in `file`, its folder made when missing; the file's error when it
  // cannot be opened or read.
  static Result<std::unique_ptr<PageStorage>> open(const std::filesystem::path& file, std::size_t limit = kDefaultLimit);
  PageStorage(const PageStorage&) = delete;
  PageStorage& operator=(const PageStorage&) = delete;

  // Every item as a JSON object of texts, keys ascending.
  std::string snapshot() const;
  // One batch of a page's changes, {"clear": bool, "remove": [key...], "set": {key: value...}}
  // (each part optional), applied in that order in one transaction: all of it is kept or none.
  // Refused: a batch of another shape ("invalid storage batch"), one that would hold more than the
  // limit ("storage quota exceeded"), a failing write (SQLite's message).
  Status apply(const Json& batch);

 private:
  PageStorage(sqlite::Database db, std::map<std::string, std::string, std::less<>> items, std::size_t limit);

  mutable std::mutex mu_;
  sqlite::Database db_;
  std::map<std::string, std::string, std::less<>> items_;  // as committed
  std::size_t bytes_ = 0;                                  // their keys' and values' bytes
  std::size_t limit_;
};

}  // namespace orbitane::shell
