#include "app/dispatch.hpp"

#include "app/catalogue.hpp"

namespace orbitane::app {
namespace {

void run_and_answer(const CommandSpec& spec, shell::App& app, shell::Invoke& inv) {
  CommandContext ctx{app, inv.command, inv.window_label, inv.payload};
  spec.run(spec, ctx, [responder = inv.responder](Result<Answer> r) { responder.answer(std::move(r)); });
}

}  // namespace

bool dispatch(const CommandIndex& index, shell::App& app, shell::Invoke& inv) {
  const CommandSpec* spec = index.find(inv.command);
  if (!spec) return false;
  if (spec->runs == Runs::on_loop) {
    run_and_answer(*spec, app, inv);
    return true;
  }
  // Nobody awaits the task. If the runtime is already down (or no thread can be had for a long
  // job) the work is dropped, and the responder's last copy answers the call.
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
  return true;
}

bool invoke_dispatch(shell::App& app, shell::Invoke& inv) { return dispatch(catalogue_index(), app, inv); }

}  // namespace orbitane::app
