#pragma once
// The PowerShell and file-explorer probes. PowerShell is whatever `powershell` (else `pwsh`) the
// program search finds; Debian ships none, so there the commands answer the start error.
#include <chrono>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace orbitane::desktop {

// How long a script may run before it is ended; registered as a shared state to change it.
struct ScriptSettings {
  std::chrono::seconds timeout{300};
};

// The text PowerShell runs first, so that it writes UTF-8.
inline constexpr std::string_view kPowerShellUtf8Prefix =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; $OutputEncoding = [System.Text.Encoding]::UTF8; ";

// Runs `script` (after the UTF-8 prefix) as `powershell -NoProfile -Command <text>` with no
// standard input and waits for it, at most `timeout`. Answers its standard output, decoded (bad
// sequences as U+FFFD) and trimmed. Errors: the start failure's text; the trimmed standard error
// when the exit code is not 0; "PowerShell did not finish within <n> s" (it is ended then).
Result<Json> run_powershell(platform::Processes& processes, const std::string& script, std::chrono::seconds timeout);

// Whether `powershell` or `pwsh` is an executable file in a folder of PATH.
bool powershell_available();

// The items selected in the file manager's windows: there is no interface to ask here, so none.
Json get_explorer_selection();

}  // namespace orbitane::desktop
