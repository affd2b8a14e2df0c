#pragma once
// Launch arguments: "--run-flow=<flow id>", "--run-app=<package path>", a bare ".kite" path and
// (second start only) "orbitane://" URLs, turned into events for the web interface.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace orbitane::app {

// The first start announces after these delays (the web interface needs time to load).
struct LaunchDelays {
  std::chrono::milliseconds flow{3000};
  std::chrono::milliseconds applet{2000};
};

// The process's argument list as the setup hook reads it (a shared state registered by assemble).
struct LaunchArgs {
  std::vector<std::string> args;  // program path first
  LaunchDelays delays;
};

// The flow id of the first argument that starts with "--run-flow=", every leading repetition of
// the prefix removed.
std::optional<std::string> flow_argument(const std::vector<std::string>& args);
// The package path: from the first "--run-app=" argument (prefix repetitions removed, then double
// quotes at either end); without one, the first argument ending in ".kite" in any letter case,
// unchanged.
std::optional<std::string> package_argument(const std::vector<std::string>& args);
// Every argument that starts with "orbitane://", in order.
std::vector<std::string> collect_deep_link_urls(const std::vector<std::string>& args);

// First start (a setup step): hides `main` and schedules the announcements when told to.
void parse_launch_args(shell::App& app, const LaunchArgs& launch);
// Background tasks: send `auto-run-flow` / `auto-run-applet` once `delay` has passed.
void emit_auto_run_flow(shell::App& app, std::string flow_id, std::chrono::milliseconds delay);
void emit_auto_run_applet(shell::App& app, std::string path, std::chrono::milliseconds delay);

}  // namespace orbitane::app
