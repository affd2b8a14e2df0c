#include "app/dispatch.hpp"

#include "app/catalogue.hpp"
#include "app/decode.hpp"
#include "app/plugin_catalogue.hpp"
#include "context/authority.hpp"

namespace orbitane::app {
namespace {

void run_and_answer(const CommandSpec& spec, shell::App& app, shell::Invoke& inv) {
  CommandContext ctx{app, inv.command, inv.window_label, inv.payload, inv.scopes};
  spec.run(spec, ctx, [responder = inv.responder](Result<Answer> r) { responder.answer(std::move(r)); });
}

// Nobody awaits the task. If the runtime is already down (or no thread can be had for a long
// job) the work is dropped, and the responder's last copy answers the call.
void spawn_task(const CommandSpec* spec, shell::App& app, shell::Invoke& inv) {
  auto work = [spec, &app, inv = std::move(inv)]() mutable { run_and_answer(*spec, app, inv); };
  switch (spec->pool) {
    case Pool::tasks:
      app.runtime().spawn(std::move(work));
      break;
    case Pool::long_jobs:
      app.runtime().spawn_long(std::move(work));
      break;
    case Pool::blocking:
      app.runtime().spawn_blocking(std::move(work));
      break;
  }
}

// The row of a call's command, from the plug-ins' table for "plugin:" names.
const CommandSpec* row_of(const shell::Invoke& inv) {
  return inv.command.starts_with("plugin:") ? plugin_index().find(inv.command) : catalogue_index().find(inv.command);
}

}  // namespace

bool dispatch(const CommandIndex& index, shell::App& app, shell::Invoke& inv) {
  const CommandSpec* spec = index.find(inv.command);
  if (!spec) return false;
  if (spec->runs == Runs::on_loop) {
    run_and_answer(*spec, app, inv);
    return true;
  }
  spawn_task(spec, app, inv);
  return true;
}

bool invoke_dispatch_off_loop(shell::App& app, shell::Invoke& inv) {
  const CommandSpec* spec = row_of(inv);
  if (!spec || spec->runs != Runs::task) return false;
  spawn_task(spec, app, inv);
  return true;
}

bool invoke_dispatch(shell::App& app, shell::Invoke& inv) {
  if (!inv.command.starts_with("plugin:")) return dispatch(catalogue_index(), app, inv);
  if (dispatch(plugin_index(), app, inv)) return true;
  // A plug-in key of the manifests whose body is not built yet.
  auto authority = app.state<context::Authority>();
  if (!authority || authority->grants(inv.command).empty()) return false;
  inv.responder.answer(fail_text(not_implemented_text(inv.command)));
  return true;
}

}  // namespace orbitane::app
