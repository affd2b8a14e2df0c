#pragma once
// How a catalogue row is written:
//
//   cmd("plugin_kb_query", Runs::task, 2).args(state<kb::KnowledgeBaseState>, text("query"),
//       uint64("topK"), text("projectId")).body(
//       [](CommandContext&, kb::KnowledgeBaseState& s, std::string q, std::uint64_t k, std::string p) {
//         return kb::plugin_kb_query(s, q, k, p); })
//
// The body takes the context and then one parameter per argument, in the row's order (the
// application as shell::App&, a state as T&, the channel as ProgressChannelPtr, an optional as
// std::optional<...>); a body that does not fit its row does not compile. A row without .body()
// decodes its arguments and answers that the command is not implemented yet.
//
// A body that hands its work on and answers when that work is done is written with
// .answers_later(...): it takes the context, then the call's Reply, then the arguments, returns
// nothing, and must return at once (it never waits on the work it started):
//
//   cmd("init_chat_dir", Runs::task, 6).args(app, text("sessionId")).pool(Pool::tasks).answers_later(
//       [](CommandContext&, Reply reply, shell::App& a, std::string id) {
//         sessions::init_chat_dir(a.runtime(), std::move(id), std::move(reply)); })
//
// A body answers a Json (keys ascending), or an OrderedJson for a record whose keys have a declared
// order: it reaches the page in that order. Any other value is answered as its Json form.
//
// .pool(...) picks where a task row's body runs (Pool::blocking when not said): Pool::long_jobs
// for downloads, installers, servers and anything that waits on a person.
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/decode.hpp"

namespace orbitane::app {

namespace rows {

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// A value as an answer: a Json or an OrderedJson as it is (an OrderedJson keeps its key order to
// the page), anything else as its Json form.
template <class T>
Answer answer_of(T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Json> || std::is_same_v<U, OrderedJson> || std::is_same_v<U, Bytes> ||
                std::is_same_v<U, JsonText>) {
    return Answer(std::forward<T>(v));
  } else {
    return Answer(Json(std::forward<T>(v)));
  }
}

// A body's return value as the call's answer: a Result's error rejects the call, a value becomes
// its answer (above), unit and void become null.
template <class R>
Result<Answer> to_answer(R&& r) {
  using V = std::remove_cvref_t<R>;
  if constexpr (IsResult<V>::value) {
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<typename V::value_type>) {
      return Answer(Json(nullptr));
    } else {
      return answer_of(std::move(*r));
    }
  } else {
    return answer_of(std::forward<R>(r));
  }
}

struct NoBody {};

// The parameter types of a lambda's call operator (none known for a generic lambda).
template <class M>
struct CallParams {};
template <class C, class R, class... P>
struct CallParams<R (C::*)(P...) const> {
  using type = std::tuple<P...>;
};
template <class C, class R, class... P>
struct CallParams<R (C::*)(P...) const noexcept> {
  using type = std::tuple<P...>;
};

// True when each parameter after the context has the decoded argument's own type (references and
// const aside), so that no argument reaches the body through a silent conversion.
template <class F, class... Passed>
constexpr bool takes_exactly() {
  if constexpr (requires { &F::operator(); }) {
    using P = typename CallParams<decltype(&F::operator())>::type;
    if constexpr (std::tuple_size_v<P> != sizeof...(Passed) + 1) {
      return false;
    } else {
      return []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::is_same_v<std::remove_cvref_t<std::tuple_element_t<I + 1, P>>, std::remove_cvref_t<Passed>> &&
                ...);
      }
      (std::index_sequence_for<Passed...>{});
    }
  } else {
    return true;
  }
}

template <class D>
inline constexpr bool is_pending_state = std::is_same_v<D, PendingStateArg>;

template <class F, bool Later, class... D>
void run_row(const CommandSpec& spec, CommandContext& ctx, const Reply& reply) noexcept {
  try {
    std::tuple<std::optional<typename D::value_type>...> values;
    std::string error;
    // Decodes in the row's order; && stops at the first failure.
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        using Desc = std::tuple_element_t<I, std::tuple<D...>>;
        auto r = decode_arg<Desc>(spec.args[I], ctx);
        if (!r) {
          error = std::move(r.error());
          return false;
        }
        std::get<I>(values).emplace(std::move(*r));
        return true;
      }() && ...);
    }
    (std::index_sequence_for<D...>{});
    if (!ok) return reply(std::unexpected(std::move(error)));
    if constexpr (std::is_same_v<F, NoBody>) {
      reply(std::unexpected(not_implemented_text(spec.name)));
    } else if constexpr (Later) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        F{}(ctx, Reply(reply), pass_arg<D>(*std::get<I>(values))...);
      }
      (std::index_sequence_for<D...>{});
    } else {
      reply([&]<std::size_t... I>(std::index_sequence<I...>) {
        if constexpr (std::is_void_v<decltype(F{}(ctx, pass_arg<D>(*std::get<I>(values))...))>) {
          F{}(ctx, pass_arg<D>(*std::get<I>(values))...);
          return Result<Answer>(Answer(Json(nullptr)));
        } else {
          return to_answer(F{}(ctx, pass_arg<D>(*std::get<I>(values))...));
        }
      }
      (std::index_sequence_for<D...>{}));
    }
  } catch (const std::exception& e) {
    // Dropped when the body had already answered.
    reply(std::unexpected(std::string(e.what())));
  } catch (...) {
    reply(std::unexpected(fmt::format("command {} failed", spec.name)));
  }
}

template <class... D>
struct Row {
  CommandSpec spec;

  // Installs the body; see the top of this file for its parameters.
  template <class F>
  constexpr CommandSpec body(F) const {
    static_assert(std::is_empty_v<F> && std::is_default_constructible_v<F>, "a body is a lambda without captures");
    static_assert((!is_pending_state<D> && ...),
                  "a row with a body names its shared state by type: state<T>, not pending_state");
    static_assert(
        std::is_invocable_v<F, CommandContext&, decltype(pass_arg<D>(std::declval<typename D::value_type&>()))...>,
        "the body's parameters must be the context and then the row's arguments in order");
    static_assert(takes_exactly<F, decltype(pass_arg<D>(std::declval<typename D::value_type&>()))...>(),
                  "each parameter of the body must have its argument's decoded type");
    CommandSpec s = spec;
    s.run = &run_row<F, false, D...>;
    s.has_body = true;
    return s;
  }

  // Installs a body that answers later; see the top of this file.
  template <class F>
  constexpr CommandSpec answers_later(F) const {
    static_assert(std::is_empty_v<F> && std::is_default_constructible_v<F>, "a body is a lambda without captures");
    static_assert((!is_pending_state<D> && ...),
                  "a row with a body names its shared state by type: state<T>, not pending_state");
    static_assert(std::is_invocable_r_v<void, F, CommandContext&, Reply,
                                        decltype(pass_arg<D>(std::declval<typename D::value_type&>()))...>,
                  "the body's parameters must be the context, the Reply and then the row's arguments in order");
    static_assert(takes_exactly<F, Reply, decltype(pass_arg<D>(std::declval<typename D::value_type&>()))...>(),
                  "each parameter of the body must have its argument's decoded type");
    CommandSpec s = spec;
    s.run = &run_row<F, true, D...>;
    s.has_body = true;
    s.answers_later = true;
    return s;
  }

  // Runs a task row's body on `p` instead of the blocking pool.
  constexpr Row pool(Pool p) const {
    Row r = *this;
    r.spec.pool = p;
    return r;
  }

  // A row whose body is not built yet.
  constexpr operator CommandSpec() const {  // NOLINT(google-explicit-constructor)
    CommandSpec s = spec;
    s.run = &run_row<NoBody, false, D...>;
    return s;
  }
};

struct Head {
  CommandSpec spec;

  template <class... D>
  constexpr Row<D...> args(D... d) const {
    static_assert(sizeof...(D) <= kMaxArgs, "raise kMaxArgs");
    Row<D...> r{spec};
    r.spec.args = {d.spec()...};
    r.spec.arg_count = static_cast<std::uint8_t>(sizeof...(D));
    return r;
  }
  template <class F>
  constexpr CommandSpec body(F f) const {
    return args().body(f);
  }
  template <class F>
  constexpr CommandSpec answers_later(F f) const {
    return args().answers_later(f);
  }
  constexpr Row<> pool(Pool p) const { return args().pool(p); }
  constexpr operator CommandSpec() const { return args(); }  // NOLINT(google-explicit-constructor)
};

// Starts a row. Every command is in the internal set; `further` adds the others that list it.
constexpr Head cmd(std::string_view name, Runs runs, int subsystem, context::SetMask further = context::kNoSets) {
  CommandSpec s;
  s.name = name;
  s.runs = runs;
  s.subsystem = subsystem;
  s.sets = static_cast<context::SetMask>(further | static_cast<context::SetMask>(context::PermissionSet::internal_app));
  return Head{s};
}

}  // namespace rows
}  // namespace orbitane::app
