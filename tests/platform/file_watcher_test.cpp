// The inotify watcher on a real folder tree.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/file_watcher.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
using platform::FsChange;

std::string text(FsChange c) {
  switch (c) {
    case FsChange::created: return "created";
    case FsChange::removed: return "removed";
    case FsChange::modified: return "modified";
    case FsChange::renamed_from: return "from";
    case FsChange::renamed_to: return "to";
  }
  return "?";
}

// Collects the changes as "kind path" lines.
class Collector {
 public:
  platform::WatchHandlers handlers() {
    platform::WatchHandlers h;
    h.on_change = [this](const platform::FsChangeEvent& ev) {
      std::lock_guard lk(mu_);
      seen_.push_back(text(ev.change) + " " + ev.path);
      cv_.notify_all();
    };
    h.on_error = [this](const std::string& e) {
      std::lock_guard lk(mu_);
      errors_.push_back(e);
    };
    return h;
  }
  // Waits until `line` has been seen after the lines already taken; answers the lines from the
  // last take up to and including it.
  std::vector<std::string> until(const std::string& line) {
    std::unique_lock lk(mu_);
    std::vector<std::string> got;
    cv_.wait_for(lk, std::chrono::seconds(5), [&] {
      for (std::size_t i = taken_; i < seen_.size(); ++i) {
        if (seen_[i] == line) {
          got.assign(seen_.begin() + static_cast<std::ptrdiff_t>(taken_), seen_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          taken_ = i + 1;
          return true;
        }
      }
      return false;
    });
    return got;
  }
  std::vector<std::string> errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_, errors_;
  std::size_t taken_ = 0;
};

void write(const fs::path& p, const std::string& s, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(p, std::ios::binary | std::ios::out | mode) << s;
}

bool has(const std::vector<std::string>& v, const std::string& line) {
  return std::find(v.begin(), v.end(), line) != v.end();
}

// One round of changes inside `sub` ("" for the watched folder itself).
void exercise(Collector& c, const fs::path& root, const fs::path& outside, const std::string& sub) {
  const std::string p = sub.empty() ? "" : sub + "/";
  const fs::path d = sub.empty() ? root : root / sub;
  write(d / "a.txt", "one");
  EXPECT_TRUE(has(c.until("created " + p + "a.txt"), "created " + p + "a.txt"));
  write(d / "a.txt", " more", std::ios::app);
  EXPECT_FALSE(c.until("modified " + p + "a.txt").empty()) << "modify in '" << sub << "'";
  fs::rename(d / "a.txt", d / "b.txt");
  auto renamed = c.until("to " + p + "b.txt");
  ASSERT_GE(renamed.size(), 2u) << "rename in '" << sub << "'";
  EXPECT_EQ(renamed[renamed.size() - 2], "from " + p + "a.txt");
  fs::rename(d / "b.txt", outside / "b.txt");  // out of the tree: no other half
  EXPECT_FALSE(c.until("removed " + p + "b.txt").empty()) << "move out of '" << sub << "'";
  fs::rename(outside / "b.txt", d / "c.txt");  // into the tree
  EXPECT_FALSE(c.until("created " + p + "c.txt").empty()) << "move into '" << sub << "'";
  fs::remove(d / "c.txt");
  EXPECT_FALSE(c.until("removed " + p + "c.txt").empty()) << "delete in '" << sub << "'";
}

TEST(FileWatcher, ReportsEveryKindInTheTreeAndInFoldersMadeLater) {
  test::TempDir dir;
  const fs::path root = dir / "w", outside = dir / "outside";
  fs::create_directories(root / "old");
  fs::create_directories(outside);
  platform::LinuxFileWatcher watcher;
  Collector c;
  auto watch = watcher.watch_recursive(root, c.handlers());
  ASSERT_TRUE(watch) << watch.error();

  exercise(c, root, outside, "");
  exercise(c, root, outside, "old");
  fs::create_directory(root / "sub");
  EXPECT_FALSE(c.until("created sub").empty());
  exercise(c, root, outside, "sub");

  // A folder renamed inside the tree keeps its watch under the new name.
  fs::rename(root / "sub", root / "renamed");
  EXPECT_FALSE(c.until("to renamed").empty());
  write(root / "renamed" / "x.txt", "x");
  EXPECT_FALSE(c.until("created renamed/x.txt").empty());

  // A folder moved in is watched; one moved out is not any more.
  fs::create_directories(outside / "brought" / "inner");
  fs::rename(outside / "brought", root / "brought");
  EXPECT_FALSE(c.until("created brought").empty());
  write(root / "brought" / "inner" / "y.txt", "y");
  EXPECT_FALSE(c.until("created brought/inner/y.txt").empty());
  fs::rename(root / "renamed", outside / "gone");
  EXPECT_FALSE(c.until("removed renamed").empty());
  write(outside / "gone" / "z.txt", "z");

  // A tree made in one go: what was made before its watches were in place is reported too.
  fs::create_directories(root / "n1" / "n2");
  write(root / "n1" / "n2" / "deep.txt", "d");
  EXPECT_FALSE(c.until("created n1/n2/deep.txt").empty());

  write(root / "last.txt", "l");
  auto tail = c.until("created last.txt");
  EXPECT_FALSE(has(tail, "created gone/z.txt"));
  EXPECT_FALSE(has(tail, "created renamed/z.txt"));
  EXPECT_TRUE(c.errors().empty());
}

TEST(FileWatcher, RefusesWhatIsNoFolderAndStopsWhenDestroyed) {
  test::TempDir dir;
  platform::LinuxFileWatcher watcher;
  Collector c;
  auto missing = watcher.watch_recursive(dir / "missing", c.handlers());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  write(dir / "file", "x");
  auto file = watcher.watch_recursive(dir / "file", c.handlers());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Not a directory (os error 20)");

  auto watch = watcher.watch_recursive(dir.path(), c.handlers());
  ASSERT_TRUE(watch) << watch.error();
  write(dir / "a", "a");
  EXPECT_FALSE(c.until("created a").empty());
  watch->reset();  // joins the watch's thread: no handler runs after this
  write(dir / "b", "b");
}

}  // namespace
}  // namespace orbitane
