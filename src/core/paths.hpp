#pragma once
// Where the program keeps its files. The folder variables of the original platform are honoured
// when set; otherwise they map onto the XDG folders.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace orbitane::paths {

// APPDATA when set, else $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path roaming_app_data();
// LOCALAPPDATA when set, else the same as roaming_app_data().
std::filesystem::path local_app_data();
// USERPROFILE when set, else $HOME.
std::filesystem::path user_home();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path config_home();
// $XDG_RUNTIME_DIR when set and usable, else a per-user folder under the temporary folder.
std::filesystem::path runtime_dir();

// A folder of the user-dirs.dirs file of $XDG_CONFIG_HOME (else ~/.config) under `home`: the value
// of `key` ("XDG_DESKTOP_DIR"), "$HOME/…" or an absolute path in double quotes. None when the file
// or the key is missing or the value has another form.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view key, const std::filesystem::path& home);

// This user's own folder under the system temporary folder, created with mode 0700 when missing,
// for files that would otherwise sit under a fixed name in a folder shared by all users. Fails when
// the folder cannot be created, or when the name is taken by something that is not a directory
// owned by this user (a link, another user's folder); a folder of ours open to others is closed to
// 0700 again.
Result<std::filesystem::path> user_temp_dir();

// A path built from outside input (a page's argument, a record, a request body): the text as a
// path, refused with nul_in_path_text() when it holds a NUL byte. The system takes a NUL as the
// end of a path, so "/tmp/a\0/b" would act on "/tmp/a": never hand such a text to a file call.
Result<std::filesystem::path> outside_path(std::string_view text);
// "path holds a NUL character: " and the text as log lines quote it.
std::string nul_in_path_text(std::string_view text);

// True when `p` is `root` or lies below it, compared name by name (both absolute and lexically
// normal; a trailing separator of `root` is ignored).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& p);

// The shell's application data folder for a bundle identifier: roaming_app_data()/identifier.
std::filesystem::path app_data_dir(std::string_view identifier);
// The shell's per-application log folder.
std::filesystem::path app_log_dir(std::string_view identifier);

// The bundle identifier that names the application data folder.
inline constexpr std::string_view kAppIdentifier = "com.korv.orbitane";

// The name of the data root folder below the application data folder.
inline constexpr std::string_view kDataRootName = "Orbitane_Data";

}  // namespace orbitane::paths
