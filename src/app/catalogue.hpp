#pragma once
// The command catalogue: every command of the web interface in one table (name, arguments in
// decoding order, inline or task, owner, permission sets, body). Dispatch, decoding, the
// permission sets and the list of commands still without a body all come from it.
#include <span>
#include <string_view>
#include <vector>

#include "app/command.hpp"
#include "app/command_index.hpp"
#include "context/permissions.hpp"

namespace orbitane::app {

std::span<const CommandSpec> catalogue();
const CommandIndex& catalogue_index();

// The row named exactly `name`, or null. Allocates nothing.
const CommandSpec* find_command(std::string_view name) noexcept;

// The permission sets that list `name`; none for a name outside the catalogue.
context::SetMask sets_of(std::string_view name) noexcept;

// Every command with the sets that list it, in catalogue order: what the grant table is built from.
std::vector<context::AppCommand> app_commands();

// The commands a permission set lists, in catalogue order.
std::vector<std::string_view> commands_in(context::PermissionSet set);

// Catalogue commands whose body is not built yet, in catalogue order. Only ever shrinks.
std::vector<std::string_view> unimplemented_commands();

}  // namespace orbitane::app
