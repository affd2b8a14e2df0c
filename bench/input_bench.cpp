// Typing: 1,000 characters through the input service (one batch of text events) against a raw
// XTEST loop on the same display in the same run (the key codes looked up once, a press and a
// release per character, Shift around capitals, one round trip at the end). Runs its own Xvfb.
//
//   build/bench/bench_input_bench
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "platform/linux/x11_desktop.hpp"
#include "support/desktop_session.hpp"

namespace {

using namespace orbitane;

std::string sample_text() {
  const std::string words = "The quick brown fox Jumps over the lazy dog, 12345. ";
  std::string s;
  while (s.size() < 1000) s += words;
  // The phrase is 52 characters long, so the loop stops after 20 copies at 1,040 and the cut
  // leaves exactly 1,000.
  s.resize(1000);
  return s;
}

// The desktop is started on the first call and then shared by both benchmarks, so they type on the
// same display. If it cannot start, the process exits, as there is no session to return a
// reference to.
test::DesktopSession& session() {
  static std::unique_ptr<test::DesktopSession> s = [] {
    test::DesktopSession::Options o;
    o.monitors = 1;
    o.window_manager = false;
    o.dbus = false;
    auto started = test::DesktopSession::start(o);
    if (!started) {
      std::fprintf(stderr, "cannot start the desktop: %s\n", started.error().c_str());
      std::exit(1);
    }
    return std::move(*started);
  }();
  return *s;
}

void BM_RawXTestTyping(benchmark::State& state) {
  xcb_connection_t* c = xcb_connect(session().display().c_str(), nullptr);
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto* map = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode,
                                  static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  int per = map->keysyms_per_keycode;
  std::map<xcb_keysym_t, std::pair<std::uint8_t, bool>> where;  // keysym -> code, shifted
  std::uint8_t shift = 0;
  for (int code = setup->min_keycode; code <= setup->max_keycode; ++code) {
    // Column 1 is the shifted symbol and column 0 the plain one. Going down to 0 lets the plain
    // entry overwrite the shifted one when a key has the same symbol in both, so Shift is not
    // pressed needlessly.
    for (int col = 1; col >= 0; --col) {
      // The table is flat, with `per` symbols for each key code: with a minimum code of 8 and 7
      // symbols per code, code 10 in column 1 is at (10 - 8) * 7 + 1 = 15.
      xcb_keysym_t ks = syms[(code - setup->min_keycode) * per + col];
      if (ks) where[ks] = {static_cast<std::uint8_t>(code), col == 1};
    }
    if (syms[(code - setup->min_keycode) * per] == XK_Shift_L) shift = static_cast<std::uint8_t>(code);
  }
  // The symbols point into this reply, so it can only be freed once the table is built.
  std::free(map);
  std::string text = sample_text();
  for (auto _ : state) {
    for (unsigned char ch : text) {
      // A character can be looked up directly because the keysyms of printable ASCII equal the
      // character codes.
      auto [code, shifted] = where[ch];
      if (shifted) xcb_test_fake_input(c, XCB_KEY_PRESS, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      if (shifted) xcb_test_fake_input(c, XCB_KEY_RELEASE, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    // The fake inputs have no reply to wait for. The server handles a connection's requests in
    // order, so this reply shows that it has processed the whole text.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * text.size()), benchmark::Counter::kIsRate);
  xcb_disconnect(c);
}

void BM_ServiceTyping(benchmark::State& state) {
  auto input = platform::make_linux_input(platform::x11_display({session().display()}));
  std::string text = sample_text();
  std::vector<platform::InputEvent> events;
  // The events are built before the timed loop, so only sending them is measured.
  for (unsigned char ch : text) events.push_back(platform::InputEvent::text(ch));
  for (auto _ : state) {
    auto sent = input->send(events);
    // A short count is a failure too, since the rate below assumes that every character was typed.
    if (!sent || *sent != events.size()) state.SkipWithError("typing failed");
  }
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * text.size()), benchmark::Counter::kIsRate);
}

// Alternated, so that a change of the machine's load shows in both; compare the medians.
BENCHMARK(BM_RawXTestTyping)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ServiceTyping)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_RawXTestTyping)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ServiceTyping)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace
