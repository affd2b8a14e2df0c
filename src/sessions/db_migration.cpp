/*
 * Gives a session database stored under an older name its current one, and finds the file to open
 * when that did not happen. migrate_older_databases decides whether a move is wanted;
 * migrate_database then folds the log into the database, collects the renames and runs them with
 * rollback. session_db_file looks at the same folder and still finds an old file whose move
 * failed. Ask it after the migration, since a path it answered earlier may have been moved away.
 */
#include "sessions/db_migration.hpp"

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "sessions/store_db.hpp"

namespace orbitane::sessions {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kProjectDb = "project.db";
constexpr std::string_view kChatDb = "chat.db";

// A link whose target is gone counts as missing, and so does a path whose state cannot be read:
// the error code is dropped and the answer is false.
bool exists_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Looks at the entry itself, so a dangling link counts as present; a rename acts on the link, not
// on its target.
bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::error_code do_rename(const StoreSettings& settings, const fs::path& from, const fs::path& to) {
  if (settings.rename) return settings.rename(from, to);
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// The suffix is joined to the name as text, giving "chat.db-wal"; the path operator would make it
// a separate component.
fs::path with_suffix(const fs::path& folder, std::string_view name, std::string_view suffix) {
  std::string n(name);
  n += suffix;
  return folder / n;
}

}  // namespace

Status migrate_database(const fs::path& folder, std::string_view old_name, std::string_view new_name,
                        const StoreSettings& settings) {
  const fs::path old_db = folder / std::string(old_name);
  const fs::path old_wal = with_suffix(folder, old_name, "-wal");

  if (entry_exists(old_wal)) {
    // Closing the last connection after a full checkpoint also removes the log and its index.
    auto db = sqlite::Database::open(old_db, store_connection(settings, sqlite::Access::read_write));
    if (!db) return std::unexpected(db.error());
    if (auto s = db->checkpoint(); !s) return s;
  }

  std::vector<std::pair<fs::path, fs::path>> moves = {{old_db, folder / std::string(new_name)}};
  for (std::string_view suffix : {"-wal", "-shm"}) {
    fs::path from = with_suffix(folder, old_name, suffix);
    fs::path to = with_suffix(folder, new_name, suffix);
    // Looked up again after the checkpoint, because closing that connection may have removed both
    // companions.
    if (entry_exists(from)) {
      moves.emplace_back(std::move(from), std::move(to));
    } else if (suffix == "-wal" && entry_exists(to)) {
      return fail("{} exists without its database; not pairing it with {}", to.filename().string(), old_name);
    }
  }

  for (std::size_t i = 0; i < moves.size(); ++i) {
    if (auto ec = do_rename(settings, moves[i].first, moves[i].second)) {
      std::string cause = ec.message();
      // Undoes in reverse, starting just before the rename that failed: a failure at i = 2 moves
      // back entry 1, then entry 0. A failed undo adds its text to the cause and the loop goes on.
      while (i-- > 0) {
        if (auto back = do_rename(settings, moves[i].second, moves[i].first)) {
          cause += fmt::format("; moving {} back failed: {}", moves[i].second.filename().string(), back.message());
        }
      }
      return fail_text(std::move(cause));
    }
  }
  return {};
}

void migrate_older_databases(const fs::path& folder, std::string_view db_name, const StoreSettings& settings) {
  for (std::string_view old_name : {kProjectDb, kChatDb}) {
    if (!exists_followed(folder / std::string(old_name)) || exists_followed(folder / std::string(db_name))) continue;
    if (auto s = migrate_database(folder, old_name, db_name, settings); !s) {
      log::outf("[Chat] Failed to migrate {}: {}", old_name, s.error());
    } else {
      log::outf("[Chat] Migrated {} to session.db", old_name);
    }
  }
}

fs::path session_db_file(const fs::path& folder, std::string_view db_name) {
  fs::path current = folder / std::string(db_name);
  if (exists_followed(current)) return current;
  // The reverse of the migration's order: when both older files are still here, chat.db is the one
  // opened.
  for (std::string_view old_name : {kChatDb, kProjectDb}) {
    fs::path p = folder / std::string(old_name);
    if (exists_followed(p)) return p;
  }
  return current;
}

}  // namespace orbitane::sessions
