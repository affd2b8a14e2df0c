#pragma once
// The file-system plug-in: files and folders for the pages, every path checked against the scopes
// of the call (and the plug-in's global scope) before anything is touched, and then used in the
// resolved form the check admitted. Whole-file writes replace the file in one step, so a crash in
// the middle of one leaves the old content, never a part of the new.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/plugins/path_plugin.hpp"
#include "app/plugins/resources.hpp"
#include "context/authority.hpp"
#include "core/answer.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace orbitane::app::plugins {

// What one call may touch.
struct FsCall {
  const context::Authority& authority;
  context::ScopeSet scopes;
  BaseFolders folders;
};

// `path` (below the folder numbered by options[base_key] when given) as the scopes admit it, or
// "forbidden path: <path>".
Result<std::filesystem::path> fs_target(const FsCall& call, std::string_view path, const Json& options,
                                        std::string_view base_key = "baseDir");

Result<bool> fs_exists(const FsCall& call, std::string_view path, const Json& options);
// options.recursive: the missing parents too.
Status fs_mkdir(const FsCall& call, std::string_view path, const Json& options);
// The file as text; "stream did not contain valid UTF-8" for other bytes.
Result<std::string> fs_read_text_file(const FsCall& call, std::string_view path, const Json& options);
Result<Bytes> fs_read_file(const FsCall& call, std::string_view path, const Json& options);
// options: append (add at the end), create (default true: make a missing file), createNew (fail
// when it exists), mode (permission bits of a new file).
Status fs_write_file(const FsCall& call, std::string_view path, std::string_view data, const Json& options);
// options.recursive: a folder with everything in it.
Status fs_remove(const FsCall& call, std::string_view path, const Json& options);
// [{name, isDirectory, isFile, isSymlink}], in name order.
Result<Json> fs_read_dir(const FsCall& call, std::string_view path, const Json& options);
Status fs_copy_file(const FsCall& call, std::string_view from, std::string_view to, const Json& options);
Status fs_rename(const FsCall& call, std::string_view from, std::string_view to, const Json& options);
// {isFile, isDirectory, isSymlink, size, mtime, atime, birthtime (ms since 1970, or null),
// readonly, dev, ino, mode, nlink, uid, gid, rdev, blksize, blocks}.
Result<Json> fs_stat(const FsCall& call, std::string_view path, const Json& options);
Status fs_truncate(const FsCall& call, std::string_view path, std::uint64_t len, const Json& options);

// Open files, as resources of the calling window. options of open: read (default true unless
// another mode is given), write, append, truncate, create, createNew, mode.
Result<std::uint32_t> fs_open(const FsCall& call, Resources& resources, std::string_view window, std::string_view path,
                              const Json& options);
// Opened for writing, made or emptied.
Result<std::uint32_t> fs_create(const FsCall& call, Resources& resources, std::string_view window,
                                std::string_view path, const Json& options);
// Up to `len` bytes from the file's position; none at its end.
Result<Bytes> fs_read(Resources& resources, std::string_view window, std::uint32_t rid, std::uint64_t len);
// The number of bytes written (all of them).
Result<std::uint64_t> fs_write(Resources& resources, std::string_view window, std::uint32_t rid, std::string_view data);
Status fs_ftruncate(Resources& resources, std::string_view window, std::uint32_t rid, std::uint64_t len);
// A reader of the file's lines, and its next line (without the line end), null at the end.
Result<std::uint32_t> fs_read_text_file_lines(const FsCall& call, Resources& resources, std::string_view window,
                                              std::string_view path, const Json& options);
Result<Json> fs_read_text_file_lines_next(Resources& resources, std::string_view window, std::uint32_t rid);

}  // namespace orbitane::app::plugins
