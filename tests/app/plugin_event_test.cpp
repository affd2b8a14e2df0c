// The event, log, app, deep-link and path plug-ins through the real bridge.
#include <gtest/gtest.h>

#include "app/plugins/current_links.hpp"
#include "app/plugins/events.hpp"
#include "app/plugins/page_log.hpp"
#include "core/paths.hpp"
#include "plugin_fixture.hpp"

namespace orbitane::app {
namespace {

using Events = PluginTest;

// Plug-in commands are called as a chosen window, and their effect is read from the answer, from
// the application's shared state or from the event streams. A stream is opened with its window's
// own token, and its id is checked before it is handed back. Tests open their streams before they
// emit, then wait for an event sent to all windows before they look for one that should be absent.
// Refusals and path rules are tables of command, arguments and expected answer.
std::unique_ptr<test::EventStream> stream_of(test::RunningApp& run, const std::string& label) {
  auto s = std::make_unique<test::EventStream>(run.backend().port(), run.window_token(label));
  EXPECT_FALSE(s->stream_id().empty()) << label;
  return s;
}

TEST_F(Events, EmitToReachesOnlyItsTargetWindowAndEmitReachesEvery) {
  auto main = stream_of(*run_, "main");
  auto x = stream_of(*run_, "workbench-x");
  auto y = stream_of(*run_, "workbench-y");
  // One event of 1 MiB has to arrive whole, not cut or mixed with its neighbours.
  const std::string big(1 << 20, 'q');
  EXPECT_EQ(value("plugin:event|emit_to", {{"target", "workbench-x"}, {"event", "only-x"}, {"payload", {{"n", 1}}}}),
            nullptr);
  // A target may be a bare label, as above, or an object with kind and label; both must lead to
  // the same window.
  EXPECT_EQ(value("plugin:event|emit_to", {{"target", {{"kind", "Window"}, {"label", "workbench-x"}}},
                                           {"event", "big"}, {"payload", big}}),
            nullptr);
  // The sender is workbench-y, whose own stream must receive the event as well.
  EXPECT_EQ(value("plugin:event|emit", {{"event", "orbitane:everyone"}, {"payload", "hi"}}, "workbench-y"), nullptr);
  // Kind "Any" needs no label and reaches all three streams. The payload is left out here and
  // arrives as null.
  EXPECT_EQ(value("plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "deep-link://new-url"}}), nullptr);
  for (auto* s : {main.get(), x.get(), y.get()}) {
    EXPECT_TRUE(s->wait_for(R"({"event":"orbitane:everyone","payload":"hi"})"));
    EXPECT_TRUE(s->wait_for(R"({"event":"deep-link://new-url","payload":null})"));
  }
  EXPECT_TRUE(x->wait_for(R"({"event":"only-x","payload":{"n":1}})"));
  EXPECT_TRUE(x->wait_for(R"({"event":"big","payload":")" + big + "\"}"));
  // The events to x went out before the events to all: the others would have them by now.
  for (auto* s : {main.get(), y.get()}) {
    EXPECT_EQ(s->text().find("only-x"), std::string::npos);
    EXPECT_EQ(s->text().find("\"big\""), std::string::npos);
  }
}

TEST_F(Events, AHundredWindowsStreamsOpenAtOnce) {
  std::vector<std::unique_ptr<test::EventStream>> streams;
  // The vector keeps the earlier streams open while the later ones connect, so all 100 are held at
  // the same time.
  for (int i = 0; i < 100; ++i) streams.push_back(stream_of(*run_, "workbench-" + std::to_string(i)));
  EXPECT_EQ(value("plugin:event|emit_to", {{"target", "workbench-42"}, {"event", "one"}, {"payload", 42}}), nullptr);
  EXPECT_EQ(value("plugin:event|emit", {{"event", "all"}, {"payload", 7}}), nullptr);
  for (int i = 0; i < 100; ++i) {
    // "one" was emitted before "all", so once "all" is here a missing "one" will not turn up
    // later.
    ASSERT_TRUE(streams[i]->wait_for(R"({"event":"all","payload":7})")) << i;
    // One comparison covers both sides: found in stream 42, not found in the other 99.
    EXPECT_EQ(streams[i]->text().find(R"({"event":"one","payload":42})") != std::string::npos, i == 42) << i;
  }
}

TEST_F(Events, ListenUnlistenAndTheRefusals) {
  auto listeners = app().state<plugins::EventListeners>();
  // The answer is the handler number that was passed in, and the same 5 serves as eventId when the
  // listener is removed.
  EXPECT_EQ(value("plugin:event|listen", {{"event", "flow-list-changed"}, {"target", nullptr}, {"handler", 5}}, "tray"), 5);
  // Listeners are counted by window label, so this one appears under "tray", the window that made
  // the call.
  EXPECT_EQ(listeners->count("tray"), 1u);
  EXPECT_EQ(value("plugin:event|unlisten", {{"event", "flow-list-changed"}, {"eventId", 5}}, "tray"), nullptr);
  EXPECT_EQ(listeners->count("tray"), 0u);
  const std::string bad_name = "error: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  // The rows cover bad names, bad targets, a refused text and a missing key. The name with a NUL
  // is built with its length, 3, because a plain literal would end at "a".
  struct Case {
    std::string command;
    Json args;
    Json answer;
  } cases[] = {
      {"plugin:event|emit", {{"event", "has space"}}, bad_name},
      {"plugin:event|emit", {{"event", ""}}, bad_name},
      {"plugin:event|listen", {{"event", "a.b"}, {"handler", 1}}, bad_name},
      {"plugin:event|emit_to", {{"target", 5}, {"event", "e"}}, "error: invalid event target 5"},
      {"plugin:event|emit_to", {{"target", {{"kind", "Window"}}}, {"event", "e"}},
       R"(error: invalid event target {"kind":"Window"})"},
      {"plugin:event|emit", {{"event", std::string("a\0b", 3)}},
       "error: invalid args `event` for command `plugin:event|emit`: invalid value: a string holding a NUL character, expected a string without NUL"},
      {"plugin:event|listen", {{"event", "e"}}, "error: command plugin:event|listen missing required key handler"},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
}

TEST_F(Events, AppDeepLinkAndLog) {
  // The version is written out, so it has to be changed here whenever the application's version
  // changes; name and identifier follow the configuration.
  EXPECT_EQ(value("plugin:app|version", Json::object()), "1.1.4");
  EXPECT_EQ(value("plugin:app|name", Json::object()), app().config().product_name);
  EXPECT_EQ(value("plugin:app|identifier", Json::object()), app().config().identifier);
  EXPECT_EQ(value("plugin:app|supports_multiple_windows", Json::object()), true);
  EXPECT_EQ(value("plugin:deep-link|get_current", Json::object()), nullptr);
  // Set directly in the shared state, as no link was opened. Even a single link is answered as an
  // array, and none as null.
  app().state<plugins::CurrentLinks>()->set({"orbitane://auth/callback?code=1"});
  EXPECT_EQ(value("plugin:deep-link|get_current", Json::object()), Json::array({"orbitane://auth/callback?code=1"}));

  EXPECT_EQ(value("plugin:log|log", {{"level", 3}, {"message", "[FlowOrchestrator] 开始"}, {"location", "main"}}), nullptr);
  EXPECT_EQ(value("plugin:log|log", {{"level", 9}, {"message", "x"}}),
            "error: invalid log level 9: levels are 1 (trace) to 5 (error)");
  // A page cannot write a second line, nor one that passes for another component's.
  EXPECT_EQ(plugins::page_log_line("a\r\n[Lifecycle] forged\x1b[2J", "main\n"),
            "[webview:main\\n] a\\r\\n[Lifecycle] forged\\x1b[2J");
  // With no location the colon goes too, leaving a bare tag.
  EXPECT_EQ(plugins::page_log_line("plain", ""), "[webview] plain");
}

TEST_F(Events, PathOperationsAndFolders) {
  // Joining "/a", "b/../c", "" and "d/" skips the empty part, cancels b and drops the last slash:
  // "/a/c/d". An absolute part discards what stands before it, so "a", "/abs", "x" gives "/abs/x".
  // A basename loses the extension with or without its dot in the argument, and extname takes just
  // the last one, "gz" from "b.tar.gz". A leading dot, as in ".bashrc", starts no extension.
  struct Case {
    std::string command;
    Json args;
    Json answer;
  } cases[] = {
      {"plugin:path|join", {{"paths", {"/a", "b/../c", "", "d/"}}}, "/a/c/d"},
      {"plugin:path|join", {{"paths", {"a", "/abs", "x"}}}, "/abs/x"},
      {"plugin:path|normalize", {{"path", "/a/./b//c/../"}}, "/a/b"},
      {"plugin:path|normalize", {{"path", ""}}, "."},
      {"plugin:path|dirname", {{"path", "/a/b.txt"}}, "/a"},
      {"plugin:path|dirname", {{"path", "/"}}, "error: path does not have a parent"},
      {"plugin:path|basename", {{"path", "/a/b.tar.gz"}, {"ext", ".gz"}}, "b.tar"},
      {"plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", "txt"}}, "b"},
      {"plugin:path|basename", {{"path", "/"}}, "error: path does not have a basename"},
      {"plugin:path|extname", {{"path", "/a/b.tar.gz"}}, "gz"},
      {"plugin:path|extname", {{"path", "/a/.bashrc"}}, "error: path does not have an extension"},
      {"plugin:path|is_absolute", {{"path", "/x"}}, true},
      {"plugin:path|is_absolute", {{"path", "x"}}, false},
      {"plugin:path|resolve", {{"paths", {"/r", "s", "../t"}}}, "/r/t"},
      {"plugin:path|resolve_directory", {{"directory", 14}}, app().app_data_dir().string()},
      {"plugin:path|resolve_directory", {{"directory", 14}, {"path", "orbitane.db"}}, (app().app_data_dir() / "orbitane.db").string()},
      {"plugin:path|resolve_directory", {{"directory", 12}}, temp_var().string()},
      {"plugin:path|resolve_directory", {{"directory", 21}}, paths::user_home().string()},
      {"plugin:path|resolve_directory", {{"directory", 99}}, "error: unknown path"},
  };
  // The folder rows compare with the functions the application itself uses, so they hold on any
  // machine; the number 99 names no folder.
  for (const auto& c : cases) EXPECT_EQ(value(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
}

}  // namespace
}  // namespace orbitane::app
