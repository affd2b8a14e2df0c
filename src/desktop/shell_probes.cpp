/*
 * Runs a PowerShell script as a child process and returns its trimmed output, and answers whether
 * PowerShell can be found on the search path. The explorer selection is a fixed empty array.
 */
#include "desktop/shell_probes.hpp"

#include "core/desktop_entry.hpp"
#include "core/trim.hpp"
#include "core/utf8.hpp"
#include "desktop/child_run.hpp"

namespace orbitane::desktop {

Result<Json> run_powershell(platform::Processes& processes, const std::string& script, std::chrono::seconds timeout) {
  const std::vector<std::string> args{"-NoProfile", "-Command", std::string(kPowerShellUtf8Prefix) + script};
  platform::SpawnOptions o;
  o.pipe_stdout = o.pipe_stderr = true;
  auto child = processes.spawn("powershell", args, o);
  if (!child) {
    // PowerShell 7 installs itself as pwsh.
    auto pwsh = processes.spawn("pwsh", args, o);
    // When neither program starts, the error reported is the one for `powershell`.
    if (!pwsh) return fail_text(child.error());
    child = std::move(pwsh);
  }
  // The timeout counts from here, after the child has started.
  ChildOutput c = capture_output(**child, std::chrono::steady_clock::now() + timeout);
  if (!c.finished) {
    (void)(*child)->terminate();
    (void)(*child)->wait();
    return fail("PowerShell did not finish within {} s", timeout.count());
  }
  auto code = (*child)->wait();
  if (!code) return fail_text(code.error());
  // On a non-zero exit code the captured standard output is dropped.
  if (*code != 0) return fail_text(std::string(trim(utf8::lossy(c.err))));
  return Json(std::string(trim(utf8::lossy(c.out))));
}

bool powershell_available() { return desktop_entry::find_on_path("powershell") || desktop_entry::find_on_path("pwsh"); }

Json get_explorer_selection() { return Json::array(); }

}  // namespace orbitane::desktop
