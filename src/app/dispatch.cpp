#include "app/dispatch.hpp"

#include "app/catalogue.hpp"

namespace orbitane::app {
namespace {

void run_and_answer(const CommandSpec& spec, shell::App& app, shell::Invoke& inv) {
  CommandContext ctx{app, inv.command, inv.window_label, inv.payload};
  inv.responder.answer(spec.run(spec, ctx));
}

}  // namespace

bool dispatch(const CommandIndex& index, shell::App& app, shell::Invoke& inv) {
  const CommandSpec* spec = index.find(inv.command);
  if (!spec) return false;
  if (spec->runs == Runs::on_loop) {
    run_and_answer(*spec, app, inv);
    return true;
  }
  // Nobody awaits the task; if the runtime is already down it is dropped and the responder's
  // last copy answers the call.
  // Bodies are synchronous and mostly do file, database or network work: the blocking pool.
  app.runtime().spawn_blocking([spec, &app, inv = std::move(inv)]() mutable { run_and_answer(*spec, app, inv); });
  return true;
}

bool invoke_dispatch(shell::App& app, shell::Invoke& inv) { return dispatch(catalogue_index(), app, inv); }

}  // namespace orbitane::app
