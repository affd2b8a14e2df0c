#pragma once
// The application's command handler: matches the invoked name in the catalogue and hands the call
// to its row, on the event-loop thread for the inline commands and as a task on the runtime for
// the others. Every call it takes is answered exactly once.
#include "app/command_index.hpp"
#include "shell/app.hpp"

namespace orbitane::app {

// Takes `inv` when `index` has its name (the call is then answered by the row, and `inv` is left
// moved-from for task rows); false, leaving `inv` alone, when the name matched nothing. Runs on
// the event-loop thread.
bool dispatch(const CommandIndex& index, shell::App& app, shell::Invoke& inv);

// `dispatch` over the command catalogue; the handler installed when the application is assembled.
bool invoke_dispatch(shell::App& app, shell::Invoke& inv);

// The same for task rows alone, from any thread: their bodies go to the runtime without waiting
// for the loop. False, leaving `inv` alone, for every other call (the loop then takes it).
bool invoke_dispatch_off_loop(shell::App& app, shell::Invoke& inv);

}  // namespace orbitane::app
