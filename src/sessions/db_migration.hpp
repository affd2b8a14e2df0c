#pragma once
// Session databases of older versions were named "project.db" and "chat.db"; they move to the
// current name on initialisation.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "sessions/store_settings.hpp"

namespace orbitane::sessions {

// Moves folder/old_name with its "-wal" and "-shm" companions to folder/new_name, all of them or
// none: a write-ahead log would otherwise be left behind with committed transactions in it.
//  - An existing "-wal" is first checkpointed into its database over a connection of our own; when
//    that cannot finish (another connection holds a lock) nothing moves.
//  - A "-wal" already lying beside new_name while old_name has none is not paired with the moved
//    database: nothing moves.
//  - A rename that fails undoes the renames before it.
// Answers the cause's text on failure. Expects new_name not to exist.
Status migrate_database(const std::filesystem::path& folder, std::string_view old_name, std::string_view new_name,
                        const StoreSettings& settings);

// Migrates project.db, then chat.db, to db_name when db_name does not exist (looked at again before
// each), logging "[Chat] Migrated X to session.db" or "[Chat] Failed to migrate X: <cause>". Never
// fails: an older file that could not move is opened where it lies (session_db_file).
void migrate_older_databases(const std::filesystem::path& folder, std::string_view db_name,
                             const StoreSettings& settings);

// The session database to open in `folder`: db_name when it exists, else chat.db, else project.db
// when one exists, else db_name (created by the open).
std::filesystem::path session_db_file(const std::filesystem::path& folder, std::string_view db_name);

}  // namespace orbitane::sessions
