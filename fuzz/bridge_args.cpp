// The bridge's argument decoding: a call body as the page bridge parses it, then every argument
// kind of the catalogue's rows, required and optional, read from it.
#include <limits>

#include "app/decode.hpp"
#include "fuzz_check.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace orbitane {
namespace {

// A backend that opens nothing: decoding only needs an application to name.
class NoBackend final : public shell::Backend {
 public:
  Status start(shell::App&) override { return {}; }
  void run_loop(const std::function<void()>&) override {}
  // The function is dropped, never run.
  void post(std::function<void()>) override {}
  void stop() override {}
  // Every thread counts as the loop's thread, as there is no loop here to hand work to.
  bool on_loop_thread() const override { return true; }
  void shutdown() override {}
  // This and the other calls that would have to produce something answer with an error, so no
  // caller receives an empty pointer as a success.
  Result<std::shared_ptr<shell::Window>> create_window(const shell::WindowConfig&) override {
    return fail_text("no windows");
  }
  Result<std::shared_ptr<shell::TrayIcon>> create_tray(shell::TrayConfig) override { return fail_text("no tray"); }
  void emit(std::string_view, const Json&) override {}
  void emit_to(std::string_view, std::string_view, const Json&) override {}
  bool is_own_origin(std::string_view) const override { return false; }
  Result<std::vector<shell::MonitorInfo>> monitors() const override { return fail_text("no monitors"); }
  Result<shell::PhysicalPosition> cursor_position() const override { return fail_text("no pointer"); }
  Result<ProgressChannelPtr> channel(const Json&, std::string_view) override { return fail_text("no channels"); }
};

// Built on the first call and kept for the rest of the process, so all inputs share one
// application. Without it no input can be tested, hence the abort when building fails.
shell::App& the_app() {
  static std::unique_ptr<shell::App> app = [] {
    auto built = shell::AppBuilder().backend(std::make_unique<NoBackend>()).build({});
    if (!built) std::abort();
    return std::move(*built);
  }();
  return *app;
}

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

template <class T>
void check_integer(const Json& v, T i) {
  FUZZ_CHECK(v.is_number_integer());
  if (v.is_number_unsigned()) FUZZ_CHECK(v.get<std::uint64_t>() == static_cast<std::uint64_t>(i));
  else FUZZ_CHECK(v.get<std::int64_t>() == static_cast<std::int64_t>(i));
}

// Decodes argument D under key "v" from a copy of the payload, as a required and as an optional
// argument; `check` gets the value under the key and the decoded value.
template <class D, class Check>
void decode_both(const Json& payload, D arg, Check check) {
  // Points into the original payload, while each decode below works on its own copy, so the
  // comparison does not depend on what decoding does to that copy. It is null when the payload is
  // no object or lacks the key.
  const Json* v = payload.is_object() && payload.contains("v") ? &payload["v"] : nullptr;
  {
    shell::Payload p = payload;
    app::CommandContext ctx{.app = the_app(), .command = "fuzz", .window_label = "main", .payload = p};
    const app::ArgSpec spec = arg.spec();
    auto r = app::rows::decode_arg<D>(spec, ctx);
    // A refusal is a fair outcome for any input; only an accepted value is held against the JSON.
    if (r) {
      // A required argument must not succeed without its key.
      FUZZ_CHECK(v != nullptr);
      check(*v, *r);
    }
  }
  {
    shell::Payload p = payload;
    app::CommandContext ctx{.app = the_app(), .command = "fuzz", .window_label = "main", .payload = p};
    auto o = app::rows::optional(arg);
    const app::ArgSpec spec = o.spec();
    auto r = app::rows::decode_arg<decltype(o)>(spec, ctx);
    // Two layers: `r` says whether decoding succeeded, `*r` whether a value was there.
    if (r && *r) check(*v, **r);
    // Absent only when the key is missing or null.
    if (r && !*r) FUZZ_CHECK(v == nullptr || v->is_null());
  }
}

void check_text(const Json& v, const std::string& s) {
  FUZZ_CHECK(v.is_string() && v.get<std::string>() == s && !holds_nul(s));
}

}  // namespace
}  // namespace orbitane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  namespace rows = app::rows;
  // The page bridge's reading of a call body.
  auto parsed = parse_json(fuzz::text_of(data, size));
  // A body that does not parse yields no payload to decode.
  if (!parsed) return 0;
  const Json& payload = *parsed;

  // The key here must be the "v" that decode_both looks up. The payload may be any JSON value, so
  // non-objects exercise the missing-key case.
  decode_both(payload, rows::text("v"), check_text);
  decode_both(payload, rows::boolean("v"), [](const Json& v, bool b) { FUZZ_CHECK(v.is_boolean() && v.get<bool>() == b); });
  decode_both(payload, rows::int32("v"), [](const Json& v, std::int32_t i) { check_integer(v, i); });
  decode_both(payload, rows::uint16("v"), [](const Json& v, std::uint16_t i) { check_integer(v, i); });
  decode_both(payload, rows::uint32("v"), [](const Json& v, std::uint32_t i) { check_integer(v, i); });
  decode_both(payload, rows::uint64("v"), [](const Json& v, std::uint64_t i) { check_integer(v, i); });
  // Equal length and equal elements by position: nothing dropped, added or reordered.
  decode_both(payload, rows::texts("v"), [](const Json& v, const std::vector<std::string>& list) {
    FUZZ_CHECK(v.is_array() && v.size() == list.size());
    for (std::size_t i = 0; i < list.size(); ++i) check_text(v[i], list[i]);
  });
  // With the sizes equal and each decoded key matched to its value, no entry can have been lost.
  // Keys are held to the same rule against NUL as texts.
  decode_both(payload, rows::text_map("v"), [](const Json& v, const std::map<std::string, std::string>& map) {
    FUZZ_CHECK(v.is_object() && v.size() == map.size());
    for (const auto& [k, s] : map) {
      FUZZ_CHECK(!holds_nul(k));
      check_text(v[k], s);
    }
  });
  // Each pair is compared with elements 0 and 1 of the inner array at the same position.
  decode_both(payload, rows::text_pairs("v"), [](const Json& v, const std::vector<std::pair<std::string, std::string>>& pairs) {
    FUZZ_CHECK(v.is_array() && v.size() == pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      check_text(v[i][0], pairs[i].first);
      check_text(v[i][1], pairs[i].second);
    }
  });
  // No type is demanded of this kind, so the decoded value only has to equal the one given.
  decode_both(payload, rows::any_json("v"), [](const Json& v, const Json& j) { FUZZ_CHECK(v == j); });

  // Records: a list of objects, each kept whole.
  shell::Payload p = payload;
  // Decoded from a copy again, so that `payload` remains the reference to compare with.
  app::CommandContext ctx{.app = the_app(), .command = "fuzz", .window_label = "main", .payload = p};
  auto rec = rows::records("v", "Fuzz");
  const app::ArgSpec spec = rec.spec();
  // Calls the record decoder directly rather than through decode_both, so only the required form
  // is tried here.
  if (auto r = rows::RecordsArg::decode(spec, ctx)) {
    // Read only after a success: indexing a const JSON object by a key it lacks is undefined.
    const Json& v = payload["v"];
    FUZZ_CHECK(v.is_array() && v.size() == r->size());
    for (std::size_t i = 0; i < r->size(); ++i) FUZZ_CHECK((*r)[i].is_object() && (*r)[i] == v[i]);
  }
  return 0;
}
