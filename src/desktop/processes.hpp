#pragma once
// The process commands: the process table, processes by name with their processor usage, and
// ending a process by id. Each takes fresh samples of its own.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/system_info.hpp"

namespace orbitane::desktop {

// Every process as {"pid", "name", "memory"}, in the table's order.
Result<OrderedJson> process_list(platform::SystemInfo& system);

// The processes whose lower-cased name contains the lower-cased `name`, as {"pid", "name",
// "cpu_usage", "memory", "status"}, the usage measured over `interval` between two samples.
// Error "进程名称不能为空" when `name` is empty or only white space.
Result<OrderedJson> process_status(platform::SystemInfo& system, const std::string& name,
                                   std::chrono::milliseconds interval = std::chrono::milliseconds(150));

// Ends process `pid` ("Successfully killed process <pid>"). Errors "Process <pid> not found" (also
// for ids that cannot be a process: 0 and above the largest pid) and "Failed to kill process <pid>".
Result<Json> process_kill(platform::SystemInfo& system, std::uint32_t pid);

// The name of a kernel process state letter, as the process records show it ("Run", "Sleep"...).
std::string_view process_state_name(char state);

}  // namespace orbitane::desktop
