#pragma once
// Installation of the local inference server: its archive is downloaded from the first source
// that delivers it, and the server program and its libraries are unpacked, flattened, into the
// engine folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"
#include "engines/engine_settings.hpp"

namespace orbitane::engines {

// The program's name in the engine folder and in archives, whatever the platform.
inline constexpr std::string_view kServerProgramName = "llama-server.exe";
// The partial archive's name in the temporary folder.
inline constexpr std::string_view kServerArchiveName = "llama-server.zip";
inline constexpr std::uint64_t kServerArchiveMinSize = 2u << 20;

// engine_install_cancelled: raised by cancel_engine_install, cleared when an install starts.
CancelToken& engine_install_cancel();

// The engine folder's server program path (whether or not it exists).
std::filesystem::path llama_server_exe_path(const EngineSettings& settings);

// The server program to run: the engine folder's llama-server.exe or llama-server, whatever
// stands there, else an executable llama-server on the search path; none when there is none.
std::optional<std::filesystem::path> resolve_server_program(const EngineSettings& settings);

// install_engine_body {forceClean?, urls?, sha256?, onProgress}: the call's addresses share the
// digest `sha256` (the built-in sources carry their own); sends "starting", "retrying:"n,
// "downloading:"p, "extracting", "completed"; answers "安装完成", "Cancelled" or "Stopped"; fails
// with the installer's texts. A second install while one runs is refused. Blocking: a long job.
Result<Json> install_engine_body(const EngineSettings& settings, std::optional<bool> force_clean,
                                 const std::optional<std::vector<std::string>>& urls,
                                 const std::optional<std::string>& sha256, ProgressChannel& progress);

// cancel_engine_install: raises the flag; answers "Cancellation requested".
Result<Json> cancel_engine_install();

// check_engine_installed: whether a server program is found (resolve_server_program).
Result<Json> check_engine_installed(const EngineSettings& settings);

}  // namespace orbitane::engines
