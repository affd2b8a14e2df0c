#pragma once
// The embedded Python runtime: the embeddable distribution downloaded and unpacked into the
// Python folder, its path file opened to site packages, pip bootstrapped and pointed at the
// package index. A marker written after the last step tells a finished install from a broken one.
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"
#include "engines/engine_settings.hpp"
#include "platform/process.hpp"

namespace orbitane::engines {

inline constexpr std::string_view kPythonArchiveName = "python-embed.zip";
inline constexpr std::string_view kPythonMarkerName = ".install-complete";
inline constexpr std::uint64_t kPythonArchiveMinSize = 5u << 20;

CancelToken& python_install_cancel();

// install_python_engine_body {urls?, sha256?, onProgress}: sends "starting", "retrying:"n,
// "downloading:"p, "extracting", "completed"; answers "安装并配置完成", "Cancelled" or "Stopped".
// A second install while one runs is refused. Blocking: a long job.
Result<Json> install_python_engine_body(const EngineSettings& settings, platform::Processes& processes,
                                        const std::optional<std::vector<std::string>>& urls,
                                        const std::optional<std::string>& sha256, ProgressChannel& progress);

// Turns "#import site" into "import site" in the first *._pth file of the Python folder.
Status enable_site_packages(const std::filesystem::path& python_dir);

// Runs the bootstrap script with the package index, then sets the index in the runtime's own
// site configuration (never the user's).
Status setup_pip(platform::Processes& processes, const std::filesystem::path& python_dir, const std::string& package_index);

// verify_python_installation: python.exe is there and the install finished.
Result<Json> verify_python_installation(const EngineSettings& settings);

// Whether the system's `python3` (found on the program search path) has the venv, ensurepip and
// pip modules, which Debian has only with python3-venv and python3-pip installed. A python3 that
// has not answered within settings.program_check_limit counts as not there.
bool system_python_ready(const EngineSettings& settings, platform::Processes& processes);

// The runtime scripts use: a finished install in the Python folder, else the system's python3
// with venv and pip.
Result<Json> verify_python(const EngineSettings& settings, platform::Processes& processes);

// cancel_python_install: raises the flag; answers "Cancellation requested".
Result<Json> cancel_python_install();

}  // namespace orbitane::engines
