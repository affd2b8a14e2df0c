// The command road through the real browser-mode bridge: the access check, the lookup, argument
// decoding with its refusal texts, inline and task commands, and the exit request.
#include "app/dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/command_rows.hpp"
#include "app/run.hpp"
#include "engines/managed_engine_state.hpp"
#include "assembled_app.hpp"
#include "quiet_options.hpp"
#include "support/headless_app.hpp"
#include "support/bridge_client.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::app {
namespace {

// A transport failure takes the same shape, with status -1 and httplib's error text as the body,
// so a failed comparison shows the reason. Inside this unnamed namespace plain Reply means this
// struct, which is why the command bodies below spell out app::Reply for the callable that answers
// a page.
struct Reply {
  int status = 0;
  std::string body;
};

// The case tables fill this positionally, as in {"greet", "raw bytes", "main", "", true}, so the
// member order matters and a new member belongs at the end with a default.
struct Call {
  std::string command;
  // An object without keys, which suits commands that take no arguments and makes a command with
  // required ones fail on its first missing key.
  std::string body = "{}";
  std::string window = "main";
  std::string origin;  // empty: the bridge's own pages
  // Changes only the content type of the request; the body is sent as it stands either way.
  bool bytes = false;
};

// Sent as the page of `c.window` (made on first use, showing a page of `c.origin`) with its token.
Reply post(test::RunningApp& run, const Call& c) {
  auto client = run.client(false);
  const std::string page = c.origin.empty() ? "index.html" : c.origin + "/index.html";
  httplib::Headers h{{"Authorization", "Bearer " + run.window_token(c.window, page)}};
  if (!c.origin.empty()) h.emplace("Origin", c.origin);
  // The command name goes into the path without escaping here, so "greet%20" reaches the access
  // check as "greet" followed by a space, as the expected refusal text shows.
  auto r =
      client->Post(("/ipc/" + c.command).c_str(), h, c.body, c.bytes ? "application/octet-stream" : "application/json");
  // No HTTP status is -1, so this cannot be mistaken for an answer from the bridge.
  if (!r) return {-1, httplib::to_string(r.error())};
  return {r->status, r->body};
}

// A successful reply is JSON text, so a string result carries its quotes: pong is compared as
// "pong" with them. Refusals are plain text and are compared without this helper.
std::string quoted(std::string_view s) { return to_compact(Json(s)); }

// The application as `orbitane --headless` assembles it.
class AssembledApp : public AssembledAppTest {
 protected:
  Reply call(const Call& c) { return post(*run_, c); }
};

// An earlier step hides the later ones: write_applet_html with an empty object gets the access
// text from workbench-1, but the missing key text from applet-demo, which has the grant.
TEST_F(AssembledApp, RefusesWithTheTextOfEachStepOfTheRoad) {
  const std::string asset = "http://asset.localhost";
  struct Case {
    Call call;
    std::string text;
  };
  // The integer cases sit one past the range of their type: 65536 is 2^16, 4294967296 is 2^32 and
  // 2147483648 is 2^31. Those are refused as an invalid value, while 2.5 for an integer is an
  // invalid type.
  const Case cases[] = {
      // Access check: names outside the catalogue and pages without the grant.
      {{"Greet", R"({"name":"x"})"}, "Command Greet not allowed by ACL"},
      {{"gree"}, "Command gree not allowed by ACL"},
      {{"greet%20", R"({"name":"x"})"}, "Command greet  not allowed by ACL"},
      {{"no_such_command"}, "Command no_such_command not allowed by ACL"},
      {{"fs_crud_read", R"({"path":"/etc/passwd"})", "applet-demo", asset}, "Command fs_crud_read not allowed by ACL"},
      {{"cmd_quit_app", "{}", "applet-other", "asset://localhost"}, "Command cmd_quit_app not allowed by ACL"},
      {{"write_applet_html", "{}", "workbench-1", asset}, "Command write_applet_html not allowed by ACL"},
      {{"greet", R"({"name":"x"})", "knowledge-graph-1", "https://example.com"}, "Command greet not allowed by ACL"},
      // Granted: a mini-app page may call its four commands, the onboarding window its own.
      {{"write_applet_html", "{}", "applet-demo", asset}, "command write_applet_html missing required key path"},
      {{"plugin_kb_init", "{}", "onboarding"}, "command plugin_kb_init missing required key dbPath"},
      // Decoding.
      {{"plugin_kb_query", R"({"query":"q","topK":3})"}, "command plugin_kb_query missing required key projectId"},
      {{"greet", "raw bytes", "main", "", true},
       "command greet expected a value for key name but the IPC call used a bytes payload"},
      {{"plugin_kb_query", R"({"query":"q","topK":-1,"projectId":"p"})"},
       "invalid args `topK` for command `plugin_kb_query`: invalid value: integer `-1`, expected an unsigned 64-bit "
       "integer"},
      {{"plugin_kb_query", R"({"query":"q","topK":2.5,"projectId":"p"})"},
       "invalid args `topK` for command `plugin_kb_query`: invalid type: floating point `2.5`, expected an unsigned "
       "64-bit integer"},
      {{"process_kill", R"({"pid":4294967296})"},
       "invalid args `pid` for command `process_kill`: invalid value: integer `4294967296`, expected an unsigned "
       "32-bit integer"},
      {{"start_engine", R"({"modelId":"m","port":65536})"},
       "invalid args `port` for command `start_engine`: invalid value: integer `65536`, expected an unsigned 16-bit "
       "integer"},
      {{"install_engine", R"({"forceClean":"yes","onProgress":"__CHANNEL__:1:1"})"},
       "invalid args `forceClean` for command `install_engine`: invalid type: string \"yes\", expected a boolean"},
      {{"install_engine", R"({"forceClean":true})"}, "command install_engine missing required key onProgress"},
      {{"install_engine", R"({"onProgress":7})"},
       "invalid args `onProgress` for command `install_engine`: invalid channel reference"},
      {{"greet", R"({"name":null})"}, "invalid args `name` for command `greet`: invalid type: null, expected a string"},
      {{"input_shortcut", R"({"modifiers":["ctrl",1],"key":"c"})"},
       "invalid args `modifiers` for command `input_shortcut`: invalid type: integer `1`, expected a string at index "
       "1"},
      {{"proxy_http_get", R"({"url":"u","headers":{"a":"b","n":2}})"},
       "invalid args `headers` for command `proxy_http_get`: invalid type: integer `2`, expected a string for key "
       "\"n\""},
      {{"cmd_mouse_move_absolute", R"({"x":1,"y":2147483648,"screenWidth":1,"screenHeight":1})"},
       "invalid args `y` for command `cmd_mouse_move_absolute`: invalid value: integer `2147483648`, expected a "
       "32-bit integer"},
  };
  for (const auto& c : cases) {
    // All cases share one running application. That works because each is refused before its body
    // runs; a cmd_quit_app that got through would end the application for the cases after it.
    Reply r = call(c.call);
    EXPECT_EQ(r.status, 400) << c.call.command;
    EXPECT_EQ(r.body, c.text) << c.call.command << " " << c.call.body;
  }
}

TEST_F(AssembledApp, AnswersTheBuiltInRepliesWhateverElseThePayloadHolds) {
  // A command that declares no arguments does not look at its payload, so extra keys, an array in
  // place of an object and raw bytes that are not JSON all get the same answer.
  for (const Call& c : {Call{"ping_screen"}, Call{"ping_screen", R"({"extra":[1,2]})"}, Call{"ping_screen", "[1]"},
                        Call{"ping_screen", "\x01\x02", "main", "", true}}) {
    Reply r = call(c);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, quoted("pong")) << c.body;
  }
  Reply g = call({"greet", R"({"name":"Ada","unknown":{"deep":true}})"});
  EXPECT_EQ(g.status, 200);
  // Only the start of the greeting is checked. The escaped quote at the front is the opening quote
  // of the JSON string.
  EXPECT_TRUE(g.body.starts_with("\"Hello, Ada! ")) << g.body;
  // An empty string is a present value and is accepted, unlike the null that the refusal table has
  // for the same key.
  Reply empty = call({"greet", R"({"name":""})"});
  EXPECT_TRUE(empty.body.starts_with("\"Hello, ! ")) << empty.body;
}

TEST_F(AssembledApp, QuitAnswersNullAndEndsThroughTheExitCleanUp) {
  auto engine = run_->app().state<engines::ManagedEngineState>();
  ASSERT_TRUE(engine);
  // The child would run for 30 seconds by itself, far longer than the test needs, so its early end
  // comes from the clean-up.
  auto child = test::spawn("sleep", {"30"});
  ASSERT_TRUE(child) << child.error();
  // The pid has to be read before the next statement moves the process handle into the engine
  // state.
  pid_t pid = (*child)->pid();
  **engine->server_process.lock() = std::move(*child);

  // The reply must still reach the page although the command ends the application; join() then
  // waits for the end and gives the exit code.
  Reply r = call({"cmd_quit_app"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(run_->join(), 0);
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody has
  // waited for still exists as a zombie, so a failure here means it was reaped too.
  EXPECT_NE(::kill(pid, 0), 0) << "the inference server child was not reaped";
  EXPECT_EQ(**engine->server_process.lock(), nullptr);
}

// ---------------------------------------------------------------- a table of test commands

using namespace rows;
using Ctx = CommandContext;

// The count is atomic because task bodies raise it away from the test's thread, which reads it.
struct CounterState {
  std::atomic<int> calls{0};
};
// Never handed to manage(), so a command that asks for it is refused during decoding and its body
// does not run.
struct AbsentState {};

struct Point {
  int x = 0;
  // Decodes one element for records_of<Point>. The text returned here comes back with the position
  // added, as in "missing field `x` at index 1".
  static Result<Point> from_json(Json& j) {
    auto it = j.find("x");
    // The end check has to come first, since the iterator may not be dereferenced there. A value
    // of another type, 1.0 included, gets the same text as a missing key.
    if (it == j.end() || !it->is_number_integer()) return fail_text("missing field `x`");
    return Point{it->get<int>()};
  }
};

// Holds the "hold" command until the test lets it go.
struct Gate {
  // Set by the body once it is running. A promise can be fulfilled only once, so a Gate serves a
  // single call.
  std::promise<void> entered;
  std::promise<void> release;
  // Must stay declared after release, because members are initialised in declaration order and
  // this one takes its future from that promise.
  std::shared_future<void> released = release.get_future().share();
};
// The rows are built before any test runs, so their bodies reach a test's local Gate through this
// pointer. It must be set before the call is sent and stay valid until the body has finished with
// it.
Gate* g_gate = nullptr;
// Raised by "unstall"; what "stall" waits for.
CancelToken g_stall;
// What "wedge" waits for, whatever else happens.
Gate* g_wedge = nullptr;

// The decoders in args() run in order and supply the body's parameters after the context, so both
// lists must agree in order and type. Entries such as app and state take nothing from the payload.
// A row without a body, like "later", decodes its arguments and then answers that it is not
// implemented.
const CommandSpec kTestRows[] = {
    cmd("echo_scalars", Runs::task, 1)
        .args(text("t"), boolean("b"), int32("i"), uint16("u16"), uint32("u32"), uint64("u64"), texts("list"),
              text_map("headers"))
        .body([](Ctx&, std::string t, bool b, std::int32_t i, std::uint16_t u16, std::uint32_t u32, std::uint64_t u64,
                 std::vector<std::string> list, std::map<std::string, std::string> headers) {
          return Json{{"t", t},     {"b", b},     {"i", i},       {"u16", u16},
                      {"u32", u32}, {"u64", u64}, {"list", list}, {"headers", headers}};
        }),
    cmd("echo_rest", Runs::task, 1)
        .args(app, state<CounterState>, records("chunks", "DocumentChunk"), records_of<Point>("points"),
              any_json("value"), optional(text("maybe")), optional(uint64("depth")), on_progress)
        .body([](Ctx& c, shell::App& a, CounterState& s, std::vector<Json> chunks, std::vector<Point> points,
                 Json value, std::optional<std::string> maybe, std::optional<std::uint64_t> depth,
                 ProgressChannelPtr channel) {
          // Counted in the body, so a call refused during decoding leaves the number unchanged.
          ++s.calls;
          Json xs = Json::array();
          for (const auto& p : points) xs.push_back(p.x);
          // sameApp compares addresses, which shows that the body got the application itself and
          // not a copy. Absent optionals are written as null, and the channel is reported only as
          // present or not.
          return Json{{"sameApp", &a == &c.app},
                      {"chunks", chunks},
                      {"xs", xs},
                      {"value", value},
                      {"maybe", maybe ? Json(*maybe) : Json()},
                      {"depth", depth ? Json(*depth) : Json()},
                      {"channel", channel != nullptr},
                      {"window", c.window_label}};
        }),
    cmd("needs_state", Runs::task, 1).args(state<AbsentState>, text("x")).body([](Ctx&, AbsentState&, std::string) {
      return Json();
    }),
    cmd("later", Runs::task, 1).args(text("x")),
    cmd("on_loop", Runs::on_loop, 1).body([](Ctx& c) { return c.app.on_main_thread(); }),
    cmd("on_task", Runs::task, 1).body([](Ctx& c) { return c.app.on_main_thread(); }),
    cmd("hold", Runs::task, 1).body([](Ctx&) {
      // Signals before it blocks, so a test that has waited on entered knows this task is
      // occupied.
      g_gate->entered.set_value();
      g_gate->released.wait();
      return std::string("held");
    }),
    cmd("quick", Runs::task, 1).body([](Ctx&) { return std::string("quick"); }),
    cmd("throws", Runs::task, 1).body([](Ctx&) -> Result<Json> { throw std::runtime_error("body failed"); }),
    cmd("fails", Runs::on_loop, 1).body([](Ctx&) -> Status { return fail_text("失败了"); }),
    cmd("answer_later", Runs::task, 1)
        .args(text("x"))
        .pool(Pool::tasks)
        .answers_later([](Ctx& c, app::Reply reply, std::string x) {
          // The timer fires after this body has returned, so both the reply and the text are
          // captured by copy; references would dangle.
          c.app.runtime().after(std::chrono::milliseconds(20), [reply, x] { reply(Json(x + "!")); });
        }),
    cmd("drop_reply", Runs::task, 1).pool(Pool::long_jobs).answers_later([](Ctx&, app::Reply) {}),
    // Records whose keys have a declared order, answered now, as a Result and later; the same
    // keys as a plain Json come out ascending.
    cmd("ordered", Runs::on_loop, 1).body([](Ctx&) {
      // Only the innermost object is a plain Json. It comes out as a then b, while zeta stays
      // before alpha and y before x around it.
      return OrderedJson{{"zeta", 1}, {"alpha", OrderedJson{{"y", 2}, {"x", Json{{"b", 1}, {"a", 2}}}}}};
    }),
    cmd("ordered_result", Runs::task, 1).args(text("x")).body([](Ctx&, std::string x) -> Result<OrderedJson> {
      // An error from a body that returns ordered records still travels as plain text, not as
      // JSON.
      if (x.empty()) return fail_text("empty");
      return OrderedJson::array({OrderedJson{{"text", x}, {"b", true}, {"a", nullptr}}});
    }),
    cmd("ordered_later", Runs::task, 1).pool(Pool::tasks).answers_later([](Ctx& c, app::Reply reply) {
      // The value 1.0 must be printed as 1.0 and not as 1, which the expected text checks along
      // with the key order.
      c.app.runtime().after(std::chrono::milliseconds(5),
                            [reply] { reply(OrderedJson{{"path", "p"}, {"x", 0}, {"height", 1.0}}); });
    }),
    cmd("plain", Runs::task, 1).body([](Ctx&) { return Json{{"zeta", 1}, {"alpha", 2}}; }),
    cmd("not_utf8", Runs::task, 1).body([](Ctx&) { return OrderedJson{{"z", std::string("\xff")}}; }),
    cmd("stall", Runs::task, 1).pool(Pool::long_jobs).body([](Ctx&) {
      // The wait gives true when the token is cancelled. The 30 second limit turns a lost cancel
      // into the answer "timed out" in place of a test that hangs.
      return std::string(g_stall.wait_for(std::chrono::seconds(30)) ? "unstalled" : "timed out");
    }),
    cmd("unstall", Runs::task, 1).pool(Pool::tasks).body([](Ctx&) {
      // This row uses another pool than "stall", so it can run while any number of stalled bodies
      // are pending.
      g_stall.cancel();
      return std::string("Cancellation requested");
    }),
    cmd("wedge", Runs::task, 1).pool(Pool::long_jobs).body([](Ctx&) {
      std::shared_future<void> released = g_wedge->released;  // the test's gate may go first
      g_wedge->entered.set_value();
      // Waits on its own copy of the future and looks at no cancel token, so a shutdown has no
      // means of ending this body early.
      released.wait();
      return std::string("unwedged");
    }),
};

shell::AppConfig test_config() {
  shell::AppConfig c;
  c.identifier = "test.orbitane.dispatch";
  c.product_name = "Test";
  // The label matches the default window of Call, so a call that names no window is sent as this
  // one.
  c.windows = {{.label = "main", .url = "index.html", .visible = false}};
  return c;
}

class TestTable : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::AppBuilder b;
    // The handler goes straight to dispatch with no access check of its own, so an unknown name is
    // answered with "not found" and not with the access text.
    b.invoke_handler([](shell::App& a, shell::Invoke& inv) {
      // Built on the first call and then shared by every fixture in the process; the rows it is
      // built from have static lifetime too.
      static const CommandIndex index(kTestRows);
      return dispatch(index, a, inv);
    });
    // Has to be set before the builder is moved into the running application. It is short so that
    // the test with a stuck body ends quickly.
    b.quit_deadline(std::chrono::milliseconds(300));
    run_ = std::make_unique<test::RunningApp>(std::move(b), test_config());
    counter_ = std::make_shared<CounterState>();
    // Registered after start-up but before any call is sent. The fixture keeps its own pointer so
    // that tests can read the count.
    run_->app().manage(counter_);
  }
  Reply call(const Call& c) { return post(*run_, c); }

  std::unique_ptr<test::RunningApp> run_;
  std::shared_ptr<CounterState> counter_;
};

TEST_F(TestTable, AcceptsEveryArgumentKindAndIgnoresUnknownKeys) {
  // Every number is at a limit of its type, and u64 is 2^64-1, which would lose its exact value if
  // it passed through a double.
  Reply r = call({"echo_scalars", R"({"t":"文字","b":false,"i":-2147483648,"u16":65535,"u32":4294967295,
                   "u64":18446744073709551615,"list":["a",""],"headers":{"X-A":"1"},"ignored":[{}]})"});
  ASSERT_EQ(r.status, 200) << r.body;
  // Both sides are parsed before comparing, so neither key order nor white space matters here.
  EXPECT_EQ(parse_json(r.body).value(),
            parse_json(R"({"t":"文字","b":false,"i":-2147483648,"u16":65535,"u32":4294967295,
                          "u64":18446744073709551615,"list":["a",""],"headers":{"X-A":"1"}})")
                .value());

  // A depth of 0 must come back as 0: a present zero is not an absent optional.
  Reply full = call({"echo_rest", R"({"chunks":[{"id":"c1"}],"points":[{"x":1},{"x":-3}],"value":{"k":[1,null]},
                      "maybe":"here","depth":0,"onProgress":"__CHANNEL__:1:2"})",
                     "main"});
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(parse_json(full.body).value(),
            parse_json(R"({"sameApp":true,"chunks":[{"id":"c1"}],"xs":[1,-3],"value":{"k":[1,null]},
                          "maybe":"here","depth":0,"channel":true,"window":"main"})")
                .value());

  // Optional arguments missing or null are absent; a required "any" value may be null.
  for (const char* body : {R"({"chunks":[],"points":[],"value":null,"onProgress":"__CHANNEL__:1:3"})",
                           R"({"chunks":[],"points":[],"value":null,"maybe":null,"depth":null,
                               "onProgress":"__CHANNEL__:1:3"})"}) {
    Reply r2 = call({"echo_rest", body});
    ASSERT_EQ(r2.status, 200) << r2.body;
    Json j = parse_json(r2.body).value();
    EXPECT_TRUE(j["maybe"].is_null());
    EXPECT_TRUE(j["depth"].is_null());
    EXPECT_TRUE(j["value"].is_null());
  }
  // One full call and two with absent optionals reached the body.
  EXPECT_EQ(counter_->calls, 3);
}

TEST_F(TestTable, RefusesRecordsStatesAndMissingBodies) {
  struct Case {
    Call call;
    std::string text;
  };
  // The two "later" cases show that arguments are decoded before a missing body is reported.
  // "Quick" shows that the lookup respects case, since "quick" exists.
  const Case cases[] = {
      {{"echo_rest", R"({"chunks":[1],"points":[],"value":1,"onProgress":"__CHANNEL__:1:1"})"},
       "invalid args `chunks` for command `echo_rest`: invalid type: integer `1`, expected a DocumentChunk record at "
       "index 0"},
      {{"echo_rest", R"({"chunks":[],"points":[{"x":1},{"y":2}],"value":1,"onProgress":"__CHANNEL__:1:1"})"},
       "invalid args `points` for command `echo_rest`: missing field `x` at index 1"},
      // Decoding stops at the first failure: `value` is missing too but never looked at.
      {{"echo_rest", R"({"chunks":{},"points":[]})"},
       "invalid args `chunks` for command `echo_rest`: invalid type: a map, expected a sequence of DocumentChunk "
       "records"},
      {{"needs_state", R"({"x":"y"})"},
       "invalid args `state` for command `needs_state`: the shared state AbsentState is not registered"},
      {{"later", "{}"}, "command later missing required key x"},
      {{"later", R"({"x":"y"})"}, "Command later is not implemented yet"},
      {{"throws"}, "body failed"},
      {{"fails"}, "失败了"},
      {{"abcd"}, "Command abcd not found"},
      {{std::string(33, 'q')}, "Command " + std::string(33, 'q') + " not found"},
      {{"Quick"}, "Command Quick not found"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.call);
    EXPECT_EQ(r.status, 400) << c.call.command;
    EXPECT_EQ(r.body, c.text) << c.call.command << " " << c.call.body;
  }
  // The echo_rest cases all failed in decoding, so the body that counts was never entered.
  EXPECT_EQ(counter_->calls, 0);
  // The application still serves after a body threw.
  EXPECT_EQ(call({"quick"}).body, quoted("quick"));
}

TEST_F(TestTable, BodiesThatAnswerLater) {
  // The request stays open until the timer calls the reply about 20 ms after the body has
  // returned.
  EXPECT_EQ(call({"answer_later", R"({"x":"a"})"}).body, quoted("a!"));
  EXPECT_EQ(call({"answer_later", "{}"}).body, "command answer_later missing required key x");
  // A body that lets its reply go unanswered still answers the page.
  Reply dropped = call({"drop_reply"});
  // The body took its reply by value and returned without calling it, so the reply's end has to
  // produce this refusal.
  EXPECT_EQ(dropped.status, 400);
  EXPECT_EQ(dropped.body, "command finished without an answer");
}

TEST_F(TestTable, RecordsAnswerInTheirDeclaredKeyOrderOverBothAnswerRoads) {
  // Expected replies are kept as raw text, because parsing them into Json would sort the keys and
  // hide a wrong order.
  const std::pair<Call, std::string> cases[] = {
      {{"ordered"}, R"({"zeta":1,"alpha":{"y":2,"x":{"a":2,"b":1}}})"},
      {{"ordered_result", R"({"x":"t"})"}, R"([{"text":"t","b":true,"a":null}])"},
      {{"ordered_later"}, R"({"path":"p","x":0,"height":1.0})"},
      {{"plain"}, R"({"alpha":2,"zeta":1})"},
  };
  for (const auto& [c, text] : cases) {
    Reply r = call(c);
    EXPECT_EQ(r.status, 200) << c.command;
    EXPECT_EQ(r.body, text) << c.command;
  }
  EXPECT_EQ(call({"ordered_result", R"({"x":""})"}).body, "empty");
  // The byte 0xff never occurs in UTF-8, so the result cannot be written as JSON. The call must
  // then end in a refusal even though the body itself succeeded.
  Reply bad = call({"not_utf8"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, testing::HasSubstr("invalid UTF-8")) << bad.body;

  // Over the page's event stream, with many calls pending at once.
  const int port = run_->backend().port();
  const std::string& token = run_->backend().token();
  // The stream has to be open before the calls are sent, because each one names it in a header.
  test::EventStream events(port, token);
  const std::string stream = events.stream_id();
  std::vector<test::RawConnection> calls;
  // The four cases take turns, so each is sent eight times; the loop counter serves as the call id
  // that ties a result to its case.
  for (int i = 0; i < 32; ++i) {
    const auto& [c, text] = cases[static_cast<std::size_t>(i) % std::size(cases)];
    calls.emplace_back(port);
    calls.back().send(test::call_request(c.command, c.body, token,
                                         {{"X-Orbitane-Stream", stream}, {"X-Orbitane-Call", std::to_string(i)}}));
  }
  // With a stream named, the direct reply is only the acknowledgement 202 and the result arrives
  // as an event. These replies are read after all the calls have been sent, which keeps many of
  // them pending together.
  for (auto& c : calls) EXPECT_EQ(c.read_reply().status, 202);
  for (int i = 0; i < 32; ++i) {
    const auto& text = cases[static_cast<std::size_t>(i) % std::size(cases)].second;
    // Doubled braces are literal ones in fmt, so call 3 is awaited as
    // {"call":"3","result":{"alpha":2,"zeta":1}}.
    EXPECT_TRUE(events.wait_for(fmt::format(R"({{"call":"{}","result":{}}})", i, text))) << i << events.text();
  }
}

// However many long bodies are pending, a short call and the cancel that ends them answer at once.
TEST_F(TestTable, LongBodiesNeverHoldUpShortCallsOrTheirCancel) {
  // The token is global and stays cancelled after "unstall", so without this a repeated run in one
  // process would find "stall" returning at once.
  g_stall.reset();
  const int port = run_->backend().port();
  const std::string& token = run_->backend().token();
  std::vector<test::RawConnection> stalled;
  // Raw connections send without reading the answer, which lets this one thread keep 64 calls
  // open.
  for (int i = 0; i < 64; ++i) {
    stalled.emplace_back(port);
    ASSERT_TRUE(stalled.back().send(test::call_request("stall", "{}", token)));
  }
  while (run_->app().runtime().long_jobs_running() < 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(call({"quick"}).body, quoted("quick"));
  EXPECT_EQ(call({"on_loop"}).body, "true");
  EXPECT_EQ(call({"unstall"}).body, quoted("Cancellation requested"));
  // The answer "unstalled" and not "timed out" proves that the cancel ended each body.
  for (auto& c : stalled) EXPECT_EQ(c.read_reply().body, quoted("unstalled"));
}

// A quit ends at its deadline even when a body neither finishes nor looks at the cancel request.
TEST_F(TestTable, QuitAbandonsWorkStuckAtTheDeadline) {
  Gate wedge;
  g_wedge = &wedge;
  // The call blocks until it is answered, so it is sent from another thread while this one asks
  // for the quit.
  auto stuck = std::async(std::launch::async, [&] { return call({"wedge"}); });
  // Without this wait the exit could come before the body has started, and nothing would be stuck
  // at the deadline.
  wedge.entered.get_future().wait();
  EXPECT_TRUE(run_->app().runtime().long_jobs_running() == 1);
  auto t0 = std::chrono::steady_clock::now();
  run_->app().exit(0);
  EXPECT_EQ(run_->join(), 0);
  // The fixture's deadline is 300 ms; the wider limit leaves room for a slow machine and still
  // catches a quit that waits for the body.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(run_->app().abandoned_work());
  EXPECT_TRUE(run_->app().runtime().stopping());
  // The page was let go with the bridge: its call does not hang.
  EXPECT_NE(stuck.get().status, 200);
  // Comes after the checks, since the body must still be stuck while they run; it then lets the
  // abandoned thread finish.
  wedge.release.set_value();
  g_wedge = nullptr;
}

TEST_F(TestTable, InlineCommandsRunOnTheLoopAndTasksBesideEachOther) {
  EXPECT_EQ(call({"on_loop"}).body, "true");
  EXPECT_EQ(call({"on_task"}).body, "false");

  Gate gate;
  g_gate = &gate;
  // Sent from another thread, because this call cannot return until the gate is released below.
  auto held = std::async(std::launch::async, [&] { return call({"hold"}); });
  gate.entered.get_future().wait();
  // The first task is busy; another task and an inline command still answer.
  EXPECT_EQ(call({"quick"}).body, quoted("quick"));
  EXPECT_EQ(call({"on_loop"}).body, "true");
  // Must come before held.get(), which would otherwise wait forever for a body that is waiting for
  // this release.
  gate.release.set_value();
  EXPECT_EQ(held.get().body, quoted("held"));
  g_gate = nullptr;
}

}  // namespace
}  // namespace orbitane::app
