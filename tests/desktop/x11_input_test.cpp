// Keyboard, mouse and clipboard on a real X desktop: what the probe window receives, and the
// clipboard as another program (xclip) sees it.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <X11/keysym.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/utf8.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/input.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/desktop_test.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"

namespace orbitane::desktop {
namespace {

using namespace std::chrono_literals;

// Input, clipboard and window actions share one display object, as they would in a program. What
// they did is judged from outside: by the events the probe reports, by xclip, and by a separate
// connection that reads the keymap.
class X11Input : public test::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    platform::X11Options o{session().display()};
    // Characters without a key are typed by changing the keymap, and the receiving program needs
    // time to notice. The pause therefore grows with the slowdown factor of the test run.
    o.remap_settle *= test::kSlowdown;
    auto d = platform::x11_display(o);
    input_ = platform::make_linux_input(d);
    clipboard_ = platform::make_linux_clipboard(d);
    actions_ = platform::make_linux_window_actions(d);
  }

  // A probe with the keyboard focus.
  std::unique_ptr<test::ProbeWindow> focused_probe() {
    auto p = probe({.title = "Input Probe", .x = 200, .y = 200});
    if (!p) return nullptr;
    // Activation is only a request to the window manager. Typing before focus_in arrives could
    // send the keys to another window, and the events are cleared so that a test sees only what
    // its own input caused.
    EXPECT_TRUE(actions_->activate(p->window()));
    EXPECT_TRUE(p->wait_for([](const Json& e) { return e["event"] == "focus_in"; }).has_value());
    p->clear_events();
    return p;
  }

  // Keeps presses and releases in the order of arrival, which the tests for order rely on, and
  // drops focus, pointer and other events.
  std::vector<Json> keys(test::ProbeWindow& p) {
    std::vector<Json> out;
    for (const auto& e : p.events(300ms)) {
      std::string ev = e.value("event", "");
      if (ev == "key_press" || ev == "key_release") out.push_back(e);
    }
    return out;
  }

  // The display's keyboard mapping, and how many key codes it leaves without any keysym.
  std::vector<xcb_keysym_t> keymap(std::size_t* spare = nullptr) {
    // A connection of its own shows the mapping as the server holds it, independent of anything
    // the tested code may have cached.
    xcb_connection_t* c = xcb_connect(session().display().c_str(), nullptr);
    const xcb_setup_t* s = xcb_get_setup(c);
    // The last argument is a count, so both ends are included: key codes 8 to 255 give 248, which
    // still fits the 8-bit field.
    auto* r = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, s->min_keycode, static_cast<std::uint8_t>(s->max_keycode - s->min_keycode + 1)),
        nullptr);
    // The reply is one flat list with keysyms_per_keycode entries for each key code. It is copied
    // because the reply itself is freed below.
    std::vector<xcb_keysym_t> out(xcb_get_keyboard_mapping_keysyms(r),
                                  xcb_get_keyboard_mapping_keysyms(r) + xcb_get_keyboard_mapping_keysyms_length(r));
    if (spare) {
      *spare = 0;
      // Walks the list one key code at a time. The test for zero keysyms per code comes first,
      // because a step of zero would never end the loop.
      for (std::size_t i = 0; r->keysyms_per_keycode && i + r->keysyms_per_keycode <= out.size();
           i += r->keysyms_per_keycode) {
        *spare += std::all_of(out.begin() + i, out.begin() + i + r->keysyms_per_keycode,
                              [](xcb_keysym_t k) { return k == 0; });
      }
    }
    // XCB replies are allocated with malloc and belong to the caller, so they are released with
    // free and not delete.
    std::free(r);
    xcb_disconnect(c);
    return out;
  }

  // Writes `bytes` to the child's standard input and closes it.
  static void feed(platform::ChildProcess& child, const std::string& bytes) {
    // A pipe may accept only part of the data in one write, so the loop continues from the offset
    // reached. A 1 MiB text takes several rounds.
    for (std::size_t off = 0; off < bytes.size();) {
      ssize_t n = ::write(child.stdin_fd(), bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // xclip reads its input up to the end of file, so without this close it would wait for more
    // and never offer the text.
    child.close_stdin();
  }

  // Runs xclip on the session with `input` on its standard input; its standard output.
  std::string xclip(const std::vector<std::string>& args, const std::string& input = {}) {
    platform::SpawnOptions so;
    so.pipe_stdin = true;
    so.pipe_stdout = true;
    auto child = session().spawn("xclip", args, so);
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    feed(**child, input);
    std::string out;
    char buf[65536];
    while (true) {
      pollfd p{(*child)->stdout_fd(), POLLIN, 0};
      // Waits up to ten seconds for output, so an xclip that gets no answer from the clipboard
      // owner ends the read with what has arrived and does not hang here for good.
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read((*child)->stdout_fd(), buf, sizeof buf);
      // A read of 0 bytes is the end of the output, a negative one an error; both finish the loop.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    (void)(*child)->wait();
    return out;
  }

  // xclip owning the clipboard with `text` (it serves it until another program takes it over).
  std::unique_ptr<platform::ChildProcess> xclip_owner(const std::string& text) {
    platform::SpawnOptions so;
    so.pipe_stdin = true;
    // With -quiet xclip stays in the foreground instead of forking, so the returned child is the
    // clipboard owner itself and terminating it gives the selection up.
    auto child = session().spawn("xclip", {"-selection", "clipboard", "-quiet", "-i"}, so);
    EXPECT_TRUE(child) << child.error();
    if (!child) return nullptr;
    feed(**child, text);
    return std::move(*child);
  }

  std::shared_ptr<platform::Input> input_;
  std::shared_ptr<platform::Clipboard> clipboard_;
  std::shared_ptr<platform::WindowActions> actions_;
  DesktopSettings settings_;
};

TEST_F(X11Input, TextInAnyScriptArrivesAndTheKeymapComesBack) {
  auto p = focused_probe();
  ASSERT_TRUE(p);
  auto before = keymap();
  // Mixes plain keys, characters absent from common layouts, an emoji beyond 16 bits, a tab and a
  // line feed, so that both ordinary keys and temporarily mapped ones are used in one text.
  const std::string text = "Hello, 世界 🙂\tÄß~\nEnd!";
  ASSERT_TRUE(input_type(*input_, text));
  EXPECT_EQ(p->typed_text(), text);
  // Key codes borrowed for the missing characters must be given back, or later input on this
  // desktop would see a changed keyboard.
  EXPECT_EQ(keymap(), before);
  // The tab came once: one Tab press.
  int tabs = 0;
  for (const auto& e : keys(*p)) tabs += e["event"] == "key_press" && e["keysym"] == XK_Tab;
  EXPECT_EQ(tabs, 1);

}

TEST_F(X11Input, ConcurrentTextsArriveEachInOnePiece) {
  auto p = focused_probe();
  ASSERT_TRUE(p);
  auto before = keymap();
  // Each text has two Chinese characters that no other text uses, so every thread needs mappings
  // of its own. If the calls were interleaved, one could replace a mapping that another was about
  // to type with.
  const std::vector<std::string> texts = {"一丁 one;", "七丄 two;", "丅丆 three;", "万丈 four;"};
  std::vector<std::thread> threads;
  // The threads refer to elements of texts, which stays unchanged until all of them are joined.
  for (const auto& t : texts) threads.emplace_back([&] { EXPECT_TRUE(input_type(*input_, t)); });
  for (auto& t : threads) t.join();
  std::string got = p->typed_text(500ms);
  // The total length rules out lost or extra bytes, and finding each text whole rules out mixing.
  // The order of the four is left open, as it depends on the scheduler.
  EXPECT_EQ(got.size(), (texts[0] + texts[1] + texts[2] + texts[3]).size());
  for (const auto& t : texts) EXPECT_NE(got.find(t), std::string::npos) << t << " in " << got;
  EXPECT_EQ(keymap(), before);
}

// More distinct characters than the spare key codes hold: typed in rounds, the keymap restored.
// Every change of the keymap keeps the window manager busy for a while, so this runs on a desktop
// of its own.
class X11InputRounds : public X11Input {};

TEST_F(X11InputRounds, ManyUnmappedCharactersAreTypedInRounds) {
  auto p = focused_probe();
  ASSERT_TRUE(p);
  std::size_t spare = 0;
  auto before = keymap(&spare);
  // The number of characters below is derived from this count; with no spare codes there would be
  // nothing to reuse between rounds.
  ASSERT_GT(spare, 0u);
  std::string many;
  // The text has more than twice as many distinct characters as there are spare codes. With 10
  // spare codes it is 25 characters, so at one per code they take three rounds and the codes must
  // be remapped twice.
  for (char32_t c = 0x4E00; c < 0x4E00 + 2 * spare + 5; ++c) utf8::append(many, c);
  ASSERT_TRUE(input_type(*input_, many));
  EXPECT_EQ(p->typed_text(1000ms), many);
  EXPECT_EQ(keymap(), before);
}

TEST_F(X11Input, ShortcutsAndHeldKeysInOrder) {
  auto p = focused_probe();
  ASSERT_TRUE(p);
  // The expected events follow nesting: modifiers go down in the given order, the key is tapped,
  // then the modifiers come up in reverse. The keysym is 'A' and not 'a' because Shift is already
  // down.
  ASSERT_TRUE(input_shortcut(*input_, {"ctrl", "shift"}, "a"));
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const auto& e : keys(*p)) got.emplace_back(e["event"], e["keysym"]);
  using E = std::vector<std::pair<std::string, std::uint32_t>>;
  EXPECT_EQ(got, (E{{"key_press", XK_Control_L},
                    {"key_press", XK_Shift_L},
                    {"key_press", 'A'},
                    {"key_release", 'A'},
                    {"key_release", XK_Shift_L},
                    {"key_release", XK_Control_L}}));

  // Shift held across commands turns the next letter into a capital.
  p->clear_events();
  // The press and its release are separate calls; the server keeps Shift down in between. The
  // first tap therefore gives B and the one after the release gives b, which also shows that no
  // modifier is left stuck.
  ASSERT_TRUE(input_hold_key(*input_, "shift", "press"));
  ASSERT_TRUE(input_key_tap(*input_, "b"));
  ASSERT_TRUE(input_hold_key(*input_, "Shift", "release"));
  ASSERT_TRUE(input_key_tap(*input_, "b"));
  EXPECT_EQ(p->typed_text(), "Bb");
  EXPECT_EQ(input_key_tap(*input_, "nokey").error(), "Unsupported key: nokey");
}

TEST_F(X11Input, PointerClicksWheelAndDoubleClick) {
  auto p = focused_probe();
  ASSERT_TRUE(p);
  auto area = p->where();
  ASSERT_TRUE(area);
  // The move takes desktop coordinates, while the probe reports positions inside its window, so
  // the click must arrive at 10, 20.
  ASSERT_TRUE(input_mouse_move(*input_, area->x + 10, area->y + 20));
  ASSERT_TRUE(input_mouse_click(*input_, "right"));
  auto press = p->wait_for([](const Json& e) { return e["event"] == "button_press"; });
  ASSERT_TRUE(press);
  // X numbers the buttons left 1, middle 2 and right 3.
  EXPECT_EQ((*press)["button"], 3);
  EXPECT_EQ((*press)["x"], 10);
  EXPECT_EQ((*press)["y"], 20);

  ASSERT_TRUE(input_mouse_scroll(*input_, "up", 2));
  ASSERT_TRUE(input_mouse_scroll(*input_, "down", 1));
  std::vector<int> wheel;
  for (const auto& e : p->events(300ms)) {
    // X reports the wheel as buttons, 4 for up and 5 for down, with one press per notch. The
    // filter leaves out the earlier right click, which is button 3.
    if (e["event"] == "button_press" && e["button"] >= 4) wheel.push_back(e["button"]);
  }
  EXPECT_EQ(wheel, (std::vector<int>{4, 4, 5}));

  p->clear_events();
  ASSERT_TRUE(cmd_mouse_move_absolute(*input_, area->x + 30, area->y + 5).value());
  ASSERT_TRUE(input_mouse_double_click(*input_, settings_, "left"));
  std::vector<std::uint32_t> times;
  for (const auto& e : p->events(300ms)) {
    if (e["event"] == "button_press") {
      EXPECT_EQ(e["x"], 30);
      times.push_back(e["time"]);
    }
  }
  // Must stop the test on failure, since the next lines index both entries.
  ASSERT_EQ(times.size(), 2u);
  // The lower limit of 45 leaves room for rounding between the sender's pause and the server's
  // clock.
  EXPECT_GE(times[1] - times[0], 45u);  // the 50 ms pause, in server milliseconds
  EXPECT_LT(times[1] - times[0], 400u);
}

TEST_F(X11Input, ClipboardWithAnotherProgram) {
  // Ours, read by xclip.
  ASSERT_TRUE(cmd_clipboard_write_text(*clipboard_, settings_, "你好"));
  EXPECT_EQ(xclip({"-selection", "clipboard", "-o"}), "你好");
  // TARGETS asks the owner for the formats it offers; other programs use this list to decide
  // whether they can paste text.
  EXPECT_EQ(xclip({"-selection", "clipboard", "-o", "-t", "TARGETS"}).find("UTF8_STRING") != std::string::npos, true);
  EXPECT_EQ(cmd_clipboard_read_text(*clipboard_, settings_), "你好");
  std::string big(1 << 20, 'x');
  // Changes one byte in every 1000, cycling through the alphabet: position 27000 gets 'b', since
  // 27 % 26 is 1. Lost or swapped chunks then alter the text, which a run of equal bytes would
  // hide.
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
  ASSERT_TRUE(cmd_clipboard_write_text(*clipboard_, settings_, big));
  EXPECT_EQ(xclip({"-selection", "clipboard", "-o"}), big);  // in INCR chunks
  ASSERT_TRUE(cmd_clipboard_write_text(*clipboard_, settings_, ""));
  EXPECT_EQ(xclip({"-selection", "clipboard", "-o"}), "");

  // xclip's, read by us: it takes the clipboard over from our owner.
  auto owner = xclip_owner("外部 text");
  ASSERT_TRUE(owner);
  bool taken = false;
  // xclip takes the clipboard over at some moment after its start, and until then the read still
  // gives our own text. Polling every 10 ms, up to 200 times, waits for the change without a fixed
  // delay.
  for (int i = 0; i < 200 && !taken; ++i) {
    taken = cmd_clipboard_read_text(*clipboard_, settings_) == "外部 text";
    if (!taken) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(taken);
  (void)owner->terminate();
  (void)owner->wait();
  // The same large text in the other direction, so reading must put a big transfer together as
  // well.
  auto big_owner = xclip_owner(big);
  ASSERT_TRUE(big_owner);
  bool big_read = false;
  for (int i = 0; i < 200 && !big_read; ++i) {
    big_read = cmd_clipboard_read_text(*clipboard_, settings_) == big;
    if (!big_read) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(big_read);
  (void)big_owner->terminate();
  (void)big_owner->wait();
  // Its owner gone, the clipboard is empty.
  EXPECT_EQ(cmd_clipboard_read_text(*clipboard_, settings_), "");
}

TEST_F(X11Input, FilesOnTheClipboardAsAFileManagerWants) {
  test::TempDir dir;
  // The first name holds a quote, a semicolon, brackets and spaces, which have to be escaped in a
  // URI; the second needs no escaping in its file name.
  std::vector<std::string> paths = {(dir / "it's; [a] b.txt").string(), (dir / "plain.txt").string()};
  for (const auto& p : paths) std::ofstream(p) << "x";
  ASSERT_TRUE(write_files_to_clipboard(*clipboard_, settings_, paths));
  auto encode = [](const std::string& p) {
    std::string out = "file://";
    // Taken as unsigned because isalnum is undefined for negative values, which bytes above 0x7F
    // would be where char is signed.
    for (unsigned char c : p) {
      // These characters stay as they are, every other byte becomes a percent sign and two
      // upper-case hex digits: "it's; [a] b.txt" turns into "it%27s%3B%20%5Ba%5D%20b.txt".
      if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  // In text/uri-list every entry ends with CR LF, the last one included.
  EXPECT_EQ(xclip({"-selection", "clipboard", "-o", "-t", "text/uri-list"}),
            encode(paths[0]) + "\r\n" + encode(paths[1]) + "\r\n");
  // This format starts with the operation, here a copy, and puts a plain line feed between the
  // entries with none after the last.
  EXPECT_EQ(xclip({"-selection", "clipboard", "-o", "-t", "x-special/gnome-copied-files"}),
            "copy\n" + encode(paths[0]) + "\n" + encode(paths[1]));
  EXPECT_EQ(cmd_clipboard_read_text(*clipboard_, settings_), "");  // files are not text
}

TEST_F(X11Input, PasteReachesTheFocusedWindow) {
  auto p = focused_probe();
  ASSERT_TRUE(p);
  ASSERT_TRUE(input_paste(*clipboard_, *input_, settings_, "粘贴 ✓ text"));
  // The event carries the text that the probe itself fetched from the clipboard, so the check
  // covers the clipboard write, the key press and the serving of the data to another program.
  auto paste = p->wait_for([](const Json& e) { return e["event"] == "paste"; });
  ASSERT_TRUE(paste);
  EXPECT_EQ((*paste)["text"], "粘贴 ✓ text");
}

}  // namespace
}  // namespace orbitane::desktop
