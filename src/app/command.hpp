#pragma once
// One row of the command catalogue: a command's name, its arguments in decoding order, how it
// runs (and on which pool of the runtime), its owner, the permission sets that list it, and the
// function that decodes its arguments and runs its body.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "context/permissions.hpp"
#include "core/answer.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace orbitane::app {

enum class ArgKind : std::uint8_t {
  app,      // injected application handle; reads nothing
  state,    // injected shared state of a named type; reads nothing
  channel,  // the call's progress channel, under "onProgress"
  text,
  boolean,
  int32,
  uint16,
  uint32,
  uint64,
  texts,     // list of texts
  records,   // list of records of a named type
  text_map,  // object of texts
  text_pairs,  // list of [text, text]
  any,       // any JSON value, unchanged
  bytes,     // the raw body of a bytes call, or a list of numbers 0 to 255 under the key
};

struct ArgSpec {
  std::string_view key;  // payload key; "app" and "state" for the injected ones
  ArgKind kind = ArgKind::text;
  bool optional = false;  // a missing or null value means absent
  std::string_view type;  // state and record kinds: the type's name
  bool pending = false;   // the state type is not built yet: nothing to look up
};

enum class Runs : std::uint8_t { on_loop, task };

// Where a task row's body runs (see Runtime): the blocking pool unless the row says otherwise.
// A body that only starts work and answers later through its Reply may go on the task pool; one
// that downloads, installs, serves or waits on a person goes to long_jobs.
enum class Pool : std::uint8_t { blocking, tasks, long_jobs };

// How a body that answers later (a row written with .answers_later) answers: call it once, from
// any thread, with the result (a Json, or an OrderedJson for a record whose keys have a declared
// order); later calls are dropped, and a Reply whose last copy goes away unanswered answers the
// call with an error, so a page never waits forever.
using Reply = std::function<void(Result<Answer>)>;

inline constexpr std::size_t kMaxArgs = 8;

// What a command's body sees besides its decoded arguments.
struct CommandContext {
  shell::App& app;
  std::string_view command;
  std::string_view window_label;  // the calling window
  shell::Payload& payload;        // decoding moves values out of it
  // The scopes the call's grants carry, one bit per scope id (context::ScopeSet): what a plug-in
  // command may touch, checked with the permission authority's permit_* functions.
  std::uint64_t scopes = 0;
};

struct CommandSpec;
// Decodes the arguments in order, stops at the first failure (answered through `reply`), else runs
// the body, which answers through `reply` now or later. Never throws.
using RunFn = void (*)(const CommandSpec& spec, CommandContext& ctx, const Reply& reply);

struct CommandSpec {
  std::string_view name;
  Runs runs = Runs::task;
  Pool pool = Pool::blocking;  // task rows only
  int subsystem = 0;          // owner, numbered as in the overview
  context::SetMask sets = 0;  // every set that lists the command (the internal one always)
  std::array<ArgSpec, kMaxArgs> args{};
  std::uint8_t arg_count = 0;
  RunFn run = nullptr;
  bool has_body = false;
  bool answers_later = false;  // the body answers through its Reply

  constexpr std::span<const ArgSpec> arguments() const { return {args.data(), arg_count}; }
};

}  // namespace orbitane::app
