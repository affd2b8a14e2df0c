/*
 * Registers folder watches through cmd_watch_directory and checks which events come out of the
 * emitter. Most cases use a simulated watcher: the test pushes a change in with deliver, whose
 * result is the number of watches reached, and then reads the recorded events. The WatchList holds
 * the live watches and counts their holders, so watch and unwatch calls have to be balanced. The
 * last case swaps in the Linux watcher and real files, where events arrive in their own time and
 * the test has to poll.
 */
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/file_watcher.hpp"
#include "platform/sim/file_watcher.hpp"
#include "sessions/dir_watcher.hpp"
#include <fstream>
#include <thread>
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
using platform::FsChange;
using sessions::cmd_watch_directory;

// Keeps each payload twice: as a Json value, which compares without regard to key order, and as
// dumped text, which shows the order. The lock is needed because a real watcher may emit while the
// test thread reads.
class RecordingEmitter : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::string(event), payload);
    wire.push_back(payload.dump());
  }
  void emit_ordered(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::string(event), Json(payload));
    wire.push_back(payload.dump());
  }
  // Hands over the events and leaves the list empty, so the next take sees only later ones. The
  // wire texts stay, which is why wire.back() can still be read after a take.
  std::vector<std::pair<std::string, Json>> take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
  // Public, since the end-to-end test locks it to look at the events without removing them.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> wire;  // each payload as sent, keys in the order given
};

class DirWatcher : public ::testing::Test {
 protected:
  test::TempDir dir;
  platform::SimFileWatcher watcher;
  RecordingEmitter events;
  // Declared last and so destroyed first: the watches end while the watcher and the emitter they
  // use still exist.
  sessions::WatchList list;
};

TEST_F(DirWatcher, AnnouncesEachChangeWithTheFolderTextAsPassed) {
  const std::string given = dir.path().string();
  auto r = cmd_watch_directory(watcher, list, events, given);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "监听成功注册: " + given);
  EXPECT_EQ(list.size(), 1u);

  const std::pair<FsChange, const char*> kinds[] = {
      {FsChange::created, "Create(Any)"},        {FsChange::removed, "Remove(Any)"},
      {FsChange::modified, "Modify(Any)"},       {FsChange::renamed_from, "Modify(Name(From))"},
      {FsChange::renamed_to, "Modify(Name(To))"},
  };
  for (const auto& [change, kind] : kinds) {
    // One watch is reached; two would mean that the folder had been registered twice.
    ASSERT_EQ(watcher.deliver(given, {change, "sub/a.txt"}), 1);
    auto got = events.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "fs-event");
    EXPECT_EQ(got[0].second, (Json{{"path", given + "/sub/a.txt"}, {"kind", kind}}));
  }
  // "path" before "kind" on the wire.
  EXPECT_EQ(events.wire.back(), R"({"path":")" + given + R"j(/sub/a.txt","kind":"Modify(Name(To))"})j");
  // The byte 0xFF never occurs in valid UTF-8, so this name cannot be put into a JSON string.
  watcher.deliver(given, {FsChange::created, "bad\xFF"});  // not text: not announced
  EXPECT_TRUE(events.take().empty());

  // A second watch of the folder (as another window asks for it) shares the first one: each
  // change still comes once.
  ASSERT_TRUE(cmd_watch_directory(watcher, list, events, given + "/"));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(watcher.live_watches(), 1u);
  // Still 1 after the second request, so the change goes out once and not once per holder.
  EXPECT_EQ(watcher.deliver(given, {FsChange::created, "x"}), 1);
  auto once = events.take();
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].second["path"], given + "/x");  // no doubled separator
}

TEST_F(DirWatcher, TheWatchEndsWhenItsLastHolderLetsGo) {
  const std::string given = dir.path().string();
  ASSERT_TRUE(cmd_watch_directory(watcher, list, events, given));
  ASSERT_TRUE(cmd_watch_directory(watcher, list, events, given + "/"));
  // The trailing slash makes no difference here either: both spellings count as holders of one
  // watch. Two requests need two releases, and the first brings the count from 2 to 1.
  EXPECT_EQ(sessions::cmd_unwatch_directory(list, given + "/"), Json(true));
  EXPECT_EQ(watcher.live_watches(), 1u);  // the other holder still listens
  EXPECT_EQ(watcher.deliver(given, {FsChange::created, "a"}), 1);
  EXPECT_EQ(events.take().size(), 1u);

  EXPECT_EQ(sessions::cmd_unwatch_directory(list, given), Json(true));
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(watcher.live_watches(), 0u);
  EXPECT_EQ(watcher.deliver(given, {FsChange::created, "b"}), 0);
  EXPECT_TRUE(events.take().empty());
  // A folder without a watch, gone or never watched.
  for (const std::string& other : {given, (dir / "never").string(), std::string()}) {
    // False tells the caller that there was nothing to release. The first of the three was watched
    // until a moment ago, so a surplus release is harmless and does not go below zero.
    EXPECT_EQ(sessions::cmd_unwatch_directory(list, other), Json(false)) << other;
  }
  // Watched again, it gets a fresh watch.
  ASSERT_TRUE(cmd_watch_directory(watcher, list, events, given));
  EXPECT_EQ(watcher.live_watches(), 1u);
}

TEST_F(DirWatcher, RefusalsLeaveTheListAlone) {
  std::ofstream(dir / "file") << "x";
  // A missing folder, a plain file and an empty path are refused with the same message, which ends
  // in the path as given.
  for (const std::string& bad : {(dir / "missing").string(), (dir / "file").string(), std::string()}) {
    auto r = cmd_watch_directory(watcher, list, events, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "目录不存在或路径无效: " + bad);
  }
  // From here the simulated watcher itself fails. Its text is passed on unchanged, and the folder
  // must not stay in the list, or a later request would share a watch that does not exist.
  watcher.set_failure("watch", "No space left on device (os error 28)");
  auto r = cmd_watch_directory(watcher, list, events, dir.path().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(watcher.live_watches(), 0u);
}

TEST_F(DirWatcher, RelativeFoldersAreTakenFromTheWorkingFolder) {
  const fs::path old_cwd = fs::current_path();
  fs::create_directories(dir / "rel");
  fs::current_path(dir.path());
  auto r = cmd_watch_directory(watcher, list, events, "rel");
  // Put back before the assertion, because a failing ASSERT returns at once and would leave the
  // later tests in a folder that is about to be removed.
  fs::current_path(old_cwd);
  ASSERT_TRUE(r) << r.error();
  watcher.deliver("rel", {FsChange::created, "a"});
  auto got = events.take();
  ASSERT_EQ(got.size(), 1u);
  // The announced path is absolute although the working folder has changed back, so the relative
  // text was resolved while the watch was being registered.
  EXPECT_EQ(got[0].second["path"], (dir / "rel").string() + "/a");
}

// The whole road on the real watcher: a change on disk reaches the windows as "fs-event".
TEST_F(DirWatcher, RealWatcherEndToEnd) {
  // Lives outside the inner block, so it outlasts the list whose watches run on it.
  platform::LinuxFileWatcher real;
  {
    sessions::WatchList watches;
    ASSERT_TRUE(cmd_watch_directory(real, watches, events, dir.path().string()));
    fs::create_directory(dir / "sub");
    // The file follows its new folder immediately, so its creation has to be announced even if the
    // watcher has had no time to notice the folder first.
    std::ofstream(dir / "sub" / "a.txt") << "x";
    // Polls for up to 500 rounds of 10 ms, about 5 seconds, and stops as soon as the event is
    // there.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(events.mu);
        bool seen = false;
        for (const auto& [name, payload] : events.events) {
          seen = seen || payload == Json{{"path", (dir / "sub" / "a.txt").string()}, {"kind", "Create(Any)"}};
        }
        if (seen) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }  // the list stops its watches here
  bool seen = false;
  for (const auto& [name, payload] : events.take()) {
    seen = seen || payload == Json{{"path", (dir / "sub" / "a.txt").string()}, {"kind", "Create(Any)"}};
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace orbitane
