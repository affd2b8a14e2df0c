// What a hostile local page can send through the bridge of the assembled application: NUL inside
// texts and paths, deep nesting, large records, all refused or absorbed without harm.
#include <malloc.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/catalogue.hpp"
#include "assembled_app.hpp"
#include "support/bridge_client.hpp"
#include "support/memory.hpp"

namespace orbitane::app {
namespace {
namespace fs = std::filesystem;

// The length is given because a constructor taking just the literal would stop at the NUL and
// leave "a".
const std::string kNul("a\0b", 3);

class Hostile : public AssembledAppTest {
 protected:
  // Arguments are serialised here and sent by call_text, which takes the body as raw text, so a
  // test can also send a body too deep to build as a Json value. Each call opens its own
  // connection and reads the raw reply, so a refusal shows as a status and not as a failed call.
  test::RawReply call(std::string_view command, const Json& args) { return call_text(command, to_compact(args)); }
  test::RawReply call_text(std::string_view command, const std::string& body) {
    test::RawConnection c(run_->backend().port());
    c.send(test::call_request(command, body, run_->backend().token()));
    return c.read_reply();
  }
};

// A value of the argument's kind that decodes.
Json valid_value(const ArgSpec& a) {
  // The two kinds that fall through to the null at the end, app and state, are left out by the
  // caller. The other kinds need a value that decodes, or a refusal could come from a neighbour of
  // the argument under test.
  switch (a.kind) {
    case ArgKind::text: return "x";
    case ArgKind::boolean: return true;
    case ArgKind::int32:
    case ArgKind::uint16:
    case ArgKind::uint32:
    case ArgKind::uint64: return 1;
    case ArgKind::texts: return Json::array({"x"});
    case ArgKind::records: return Json::array();
    case ArgKind::text_map: return Json{{"k", "v"}};
    case ArgKind::text_pairs: return Json::array({Json::array({"k", "v"})});
    case ArgKind::any: return Json::object();
    case ArgKind::bytes: return Json::array();
    case ArgKind::channel: return "__CHANNEL__:1:1";
    case ArgKind::app:
    case ArgKind::state: break;
  }
  return nullptr;
}

// Kinds that can carry a string in a typed place. ArgKind::any is left out, as the test expects a
// refusal for each kind named here.
bool is_text_kind(ArgKind k) {
  return k == ArgKind::text || k == ArgKind::texts || k == ArgKind::text_map || k == ArgKind::text_pairs;
}

TEST_F(Hostile, EveryTextArgumentHoldingANulIsRefusedBeforeAnyBodyRuns) {
  // Counts the arguments tried, so that an empty catalogue or a changed kind cannot let the loops
  // pass without testing anything.
  int checked = 0;
  for (const CommandSpec& spec : catalogue()) {
    for (const ArgSpec& target : spec.arguments()) {
      if (!is_text_kind(target.kind)) continue;
      Json args = Json::object();
      for (const ArgSpec& a : spec.arguments()) {
        if (a.kind != ArgKind::app && a.kind != ArgKind::state) args[std::string(a.key)] = valid_value(a);
      }
      // A reference into args: the assignments below replace the valid value in place and leave
      // the other arguments as they were. In the list, map and pair kinds the NUL sits in an inner
      // value beside valid data, so the check has to reach the elements.
      Json& v = args[std::string(target.key)];
      if (target.kind == ArgKind::text) v = kNul;
      if (target.kind == ArgKind::texts) v = Json::array({"ok", kNul});
      if (target.kind == ArgKind::text_map) v = Json{{"k", kNul}};
      if (target.kind == ArgKind::text_pairs) v = Json::array({Json::array({"k", kNul})});
      auto r = call(spec.name, args);
      EXPECT_EQ(r.status, 400) << spec.name << " " << target.key;
      // The message must name this very argument, which shows that the refusal came from decoding
      // it and not from the command's own checks.
      EXPECT_TRUE(r.body.starts_with(fmt::format("invalid args `{}` for command `{}`: invalid value: a string holding a NUL",
                                                 target.key, spec.name)))
          << spec.name << ": " << r.body;
      ++checked;
    }
  }
  EXPECT_GT(checked, 150);
}

// The reproductions: a path cut short at its NUL would have named another file.
TEST_F(Hostile, ANulNeverMakesACommandActOnAShorterPath) {
  test::TempDir t;
  // This is the folder that the first case would delete if its root were cut at the NUL: rootA
  // with session 000001 gives chat/chat-000001.
  const fs::path kept = t / "rootA" / "chat" / "chat-000001" / "file" / "keep.txt";
  fs::create_directories(kept.parent_path());
  std::ofstream(kept) << "keep";
  std::ofstream(t / "victim") << "victim";
  std::ofstream(t / "report.pdf") << "%PDF";
  struct Case {
    std::string command;
    Json args;
  };
  // The tails are built with explicit lengths so that the NUL and what follows survive. "\0.png"
  // is 5 characters: cut at the NUL, the path names victim, while the whole text seems to end in
  // .png.
  const Case cases[] = {
      {"delete_chat_dir", {{"sessionId", "000001"}, {"isProject", false}, {"customRoot", (t / "rootA").string() + std::string("\0/x", 3)}}},
      {"delete_chat_file", {{"path", (t / "victim").string() + std::string("\0.png", 5)}}},
      {"check_path_exists", {{"path", std::string("/etc\0/passwd", 12)}}},
      {"persist_chat_file",
       {{"sessionId", "s1"}, {"isProject", false}, {"customRoot", (t / "rootB").string()},
        {"sourcePath", (t / "report.pdf").string() + std::string("\0/../../etc/shadow", 18)}}},
      {"get_dir_size", {{"path", (t / "rootA").string() + std::string("\0x", 2)}}},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    EXPECT_EQ(r.status, 400) << c.command << ": " << r.body;
  }
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(t / "victim"));
  // The copy would have had to create rootB, so its absence shows that the command stopped before
  // touching the disk.
  EXPECT_FALSE(fs::exists(t / "rootB"));
}

// For example, nested(3) gives "[[[]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(Hostile, DeepNestingIsRefusedAndTheProcessServesOn) {
  auto r = call_text("plugin_user_update_state", R"({"userInfo":)" + nested(50'000) + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("JSON nested deeper than 512 levels"), std::string::npos) << r.body.substr(0, 200);
  // Nesting within the limit is a value like any other.
  auto ok = call_text("plugin_user_update_state", R"({"userInfo":)" + nested(400) + "}");
  // The 400 arrays and the object around them make 401 levels, below the limit of 512.
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  EXPECT_EQ(call("ping_screen", Json::object()).body, "\"pong\"");
}

// Nothing keeps the events a call emits once the pages have them.
TEST(HostileMemory, LargeStateUpdatesLeaveNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory is measured without the sanitizer's own";
#endif
  // Large blocks straight from the system and back, so that what is measured is what the program
  // keeps, not what the allocator caches for its threads.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  test::TempDir data;
  RunOptions o = quiet_options(data.path());
  o.platform = platform::sim_platform();
  // The tests' own record of emitted events would grow with the calls and be measured as if the
  // program kept it.
  o.headless.keep_emitted = false;
  auto a = assemble(o);
  ASSERT_TRUE(a) << a.error();
  test::RunningApp run(std::move(*a), on_run_event);
  const std::string body = R"({"userInfo":{"blob":")" + std::string(1 << 20, 'x') + R"("}})";
  auto send = [&] {
    test::RawConnection c(run.backend().port());
    c.send(test::call_request("plugin_user_update_state", body, run.backend().token()));
    return c.read_reply().status;
  };
  // One call before the baseline, so that first-use allocations and the first stored state are
  // already counted in it.
  ASSERT_EQ(send(), 200);
  ::malloc_trim(0);
  const std::size_t before = test::resident_bytes();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(send(), 200) << i;
  ::malloc_trim(0);
  const std::size_t after = test::resident_bytes();
  // The calls send about 300 MiB in total. Keeping even a fifth of that, 60 MiB, would pass the 50
  // MiB margin, which leaves room for ordinary variation in resident memory.
  EXPECT_LT(after, before + (50u << 20)) << "before " << before << " after " << after;
}

}  // namespace
}  // namespace orbitane::app
