// The file watcher's contract (platform/file_watcher.hpp), held by the inotify watcher on a real
// folder and by the memory one alike. The memory watcher sees nothing of the disk: its kind hands
// it the change that the file system made.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/file_watcher.hpp"
#include "platform/sim/file_watcher.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::platform {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

struct InotifyKind {
  std::shared_ptr<FileWatcher> watcher = make_linux_file_watcher();
  // Makes the file `name` in the watched folder `dir`.
  void create(const fs::path& dir, const std::string& name) { write(dir / name, "x"); }
};

struct SimKind {
  std::shared_ptr<SimFileWatcher> sim = std::make_shared<SimFileWatcher>();
  std::shared_ptr<FileWatcher> watcher = sim;
  void create(const fs::path& dir, const std::string& name) {
    write(dir / name, "x");
    sim->deliver(dir, {FsChange::created, name});
  }
};

// The "created <path>" lines of one watch.
class Seen {
 public:
  WatchHandlers handlers() {
    return {[this](const FsChangeEvent& e) {
              if (e.change != FsChange::created) return;
              std::lock_guard lk(mu_);
              lines_.push_back(e.path);
              cv_.notify_all();
            },
            [](const std::string&) {}};
  }
  bool wait_for(const std::string& path) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return std::ranges::find(lines_, path) != lines_.end(); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

template <class Kind>
class FileWatcherContract : public ::testing::Test {
 protected:
  Kind kind_;
  test::TempDir dir_;
};

using Kinds = ::testing::Types<SimKind, InotifyKind>;
TYPED_TEST_SUITE(FileWatcherContract, Kinds);

// Only a folder can be watched; the errors are the system's texts.
TYPED_TEST(FileWatcherContract, RefusesWhatIsNoFolder) {
  Seen seen;
  auto missing = this->kind_.watcher->watch_recursive(this->dir_ / "missing", seen.handlers());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  write(this->dir_ / "file", "x");
  auto file = this->kind_.watcher->watch_recursive(this->dir_ / "file", seen.handlers());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Not a directory (os error 20)");
}

// Every watch of a folder gets each change, in order, by its path under the folder; a destroyed
// watch gets none after its destructor returned.
TYPED_TEST(FileWatcherContract, EachLiveWatchGetsTheChangesInOrder) {
  Seen first, second;
  auto a = this->kind_.watcher->watch_recursive(this->dir_.path(), first.handlers());
  ASSERT_TRUE(a) << a.error();
  auto b = this->kind_.watcher->watch_recursive(this->dir_.path(), second.handlers());
  ASSERT_TRUE(b) << b.error();
  this->kind_.create(this->dir_.path(), "one");
  this->kind_.create(this->dir_.path(), "two");
  ASSERT_TRUE(first.wait_for("two"));
  ASSERT_TRUE(second.wait_for("two"));
  EXPECT_EQ(first.lines(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(second.lines(), first.lines());

  a->reset();
  this->kind_.create(this->dir_.path(), "three");
  ASSERT_TRUE(second.wait_for("three"));  // the live watch saw it: the gone one would have by now
  EXPECT_EQ(first.lines(), (std::vector<std::string>{"one", "two"}));
}

// A watch may outlive the watcher that made it (the application's states end in no fixed order).
TYPED_TEST(FileWatcherContract, AWatchMayOutliveItsWatcher) {
  Seen seen;
  auto w = this->kind_.watcher->watch_recursive(this->dir_.path(), seen.handlers());
  ASSERT_TRUE(w) << w.error();
  this->kind_.create(this->dir_.path(), "kept");
  ASSERT_TRUE(seen.wait_for("kept"));
  this->kind_ = {};
  w->reset();
}

}  // namespace
}  // namespace orbitane::platform
