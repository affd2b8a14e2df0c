#pragma once
// Start-up and application assembly: the plug-ins in their fixed order, the setup hook and command
// handler, the application context made on its own thread, the event loop and the exit clean-up.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/launch_args.hpp"
#include "app/builtin_commands.hpp"
#include "core/result.hpp"
#include "gateway/settings.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/headless/headless_backend.hpp"

namespace orbitane::app {

struct RunOptions {
  std::string program;                      // the program path as started (argv[0])
  std::vector<std::string> args;            // command-line arguments after the program name
  shell::HeadlessOptions headless;          // browser-mode bridge
  // The desktop shell (GTK windows) when a display can be opened, else browser mode. The program
  // asks for it unless started with "--headless" (parse_run_options); tests ask for it themselves.
  bool desktop = false;
  shell::GtkOptions gtk;                    // the desktop shell
  gateway::GatewaySettings gateway;         // the local AI gateway ("--gateway-port=N")
  // The account service's address ("--account-service=URL"); empty: the build's.
  std::string account_service;
  std::optional<std::filesystem::path> pages_dir;
  // "--resolve=HOST:PORT:ADDRESS" (repeatable): the HTTP client's fixed addresses for host names
  // (http::set_host_map), set by run() before anything starts.
  std::vector<std::string> host_map;
  // "--admit-address=ADDRESS:PORT" (repeatable; "[::1]:PORT" for IPv6): a server that is not
  // public which downloads chosen by a model or a page may reach all the same (tests serve their
  // pictures so, under a name of their own mapped with --resolve).
  std::vector<std::string> admitted_addresses;
  // The platform services; assemble() fails without them, run() takes this machine's own.
  std::shared_ptr<platform::Platform> platform;
  LaunchDelays launch_delays;
  BuiltinSettings builtins;
  // A quit (cmd_quit_app, SIGINT, SIGTERM) ends the process within this time: work still running
  // then is abandoned.
  std::chrono::milliseconds quit_deadline{5000};
  bool list_unimplemented = false;  // print the commands without a body and exit
  // The bridge port is the default one rather than one asked for: when it is taken the bridge
  // takes any free port (and says so), instead of failing.
  bool default_port = false;
  bool show_help = false;           // print the usage and exit
  bool show_version = false;        // print the version and exit
  std::string usage_error;          // a bad option: printed with a hint, exit status 2
  std::vector<std::string> unknown_options;  // told on standard error; the start goes on
};

// Browser mode's bridge port when none is given, fixed so that the pages' local storage (kept per
// origin) survives restarts.
inline constexpr int kDefaultBridgePort = 1420;

// Reads the options of this build from the command line ("--headless", "--port=N" (default
// kDefaultBridgePort), "--gateway-port=N", "--account-service=URL", "--pages=DIR",
// "--resolve=HOST:PORT:ADDRESS", "--list-unimplemented", "--help", "--version"); every argument
// is kept in `args` for the launch-argument handling. A port that is not a number from 0 to
// 65535, a host map entry of another form, or an account service that is not an http(s) address,
// sets `usage_error`. Any other argument that starts with "-" and is
// not a launch argument ("--run-flow=", "--run-app=") goes to `unknown_options`.
RunOptions parse_run_options(int argc, char** argv);

// The text --help prints.
std::string usage_text();

// The whole argument list of the start, program path first.
std::vector<std::string> process_arguments(const RunOptions& options);

// The plug-in kinds with their configuration, in registration order.
std::vector<shell::PluginSpec> plugin_registrations();

// Whether this start gets the desktop shell: asked for, and a display is there.
bool use_desktop(const RunOptions& options);

// Assembles and builds the application without running it (tests drive the result): the desktop
// shell when use_desktop(), else browser mode (saying so when the desktop was asked for).
Result<std::unique_ptr<shell::App>> assemble(const RunOptions& options);

// Assembles, builds and runs the application; returns the process exit code. A start while an
// instance of this user runs hands its arguments to that instance and ends at once. With
// `list_unimplemented` it only prints the catalogue's commands that have no body yet, one per
// line, and returns 0.
int run(const RunOptions& options);

// The run-event handler: on Exit, stops the gateway and the local inference server child.
void on_run_event(shell::App& app, shell::RunEvent event);

}  // namespace orbitane::app
