// The vector table under crashes and concurrency: a killed writer, many threads, two processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/child_output.hpp"
#include "support/temp_dir.hpp"
#include "vector_fixture.hpp"

extern char** environ;

namespace orbitane::kb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t W = 16;
constexpr const char* kChildVar = "ORBITANE_VECTOR_CHILD";

// The writer half of the two-process tests, run in a child copy of this test program:
//   "big DIR N"       one append of N rows, announced by "appending" and "appended"
//   "loop DIR K"      K appends of 10 rows, each announced by "committed i"
TEST(VectorChild, Run) {
  const char* task = std::getenv(kChildVar);
  if (!task) GTEST_SKIP() << "runs only as the child of a two-process test";
  std::istringstream in(task);
  std::string what, dir;
  int n = 0;
  in >> what >> dir >> n;
  VectorStore store;
  ASSERT_TRUE(store.init_project("p", dir));
  ASSERT_TRUE(store.create_table_if_not_exists("p", W));
  if (what == "big") {
    auto r = test::rows("big", 0, n, W);
    std::cout << "appending" << std::endl;
    ASSERT_TRUE(test::add(store, "p", r, W));
    std::cout << "appended" << std::endl;
  } else {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(test::add(store, "p", test::rows("child" + std::to_string(i) + "-", 0, 10, W), W));
      std::cout << "committed " << i << std::endl;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // lets the other process interleave
    }
  }
}

struct Child {
  pid_t pid = -1;
  int out = -1;
  test::ChildOutput output{-1};

  explicit Child(const std::string& task) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back(std::string(kChildVar) + "=" + task);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=VectorChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out = pipe_fds[0];
    output = test::ChildOutput(out);
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  void kill() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

// A writer killed in the middle of a large append (its transaction already spilling into the
// log) leaves all of the batch or none of it.
TEST(VectorDurability, AKilledAppendLeavesAllOrNothing) {
  constexpr int kRows = 60000;
  for (auto delay : {0ms, 150ms, 300ms, 1500ms}) {
    SCOPED_TRACE(delay.count());
    test::TempDir dir;
    Child child("big " + dir.path().string() + " " + std::to_string(kRows));
    ASSERT_TRUE(child.output.wait_for(std::regex("appending\n"))) << child.output.text();
    std::this_thread::sleep_for(delay);
    child.kill();
    auto db = VectorDatabase::connect(dir.path());
    ASSERT_TRUE(db) << db.error();
    std::size_t n = test::count_rows(*db);
    EXPECT_TRUE(n == 0 || n == kRows) << n;
  }
}

// Appends, deletes and searches from several threads on one table: every answer is consistent
// with some state of the table, and the index kept up to date in memory ends equal to one built
// afresh from the file.
TEST(VectorConcurrency, ThreadsAppendDeleteAndSearchOneTable) {
  test::TempDir dir;
  VectorStore store;
  ASSERT_TRUE(store.init_project("p", dir.path().string()));
  ASSERT_TRUE(store.create_table_if_not_exists("p", W));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string prefix = (i % 5 == 0 ? "del-" : "keep-") + std::to_string(t) + "-" + std::to_string(i) + "-";
        if (!test::add(store, "p", test::rows(prefix, t * 1000 + i * 10, 4, W), W)) ++bad;
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      if (!store.delete_documents("p", "id LIKE 'del-%'")) ++bad;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int s = 0; s < 3; ++s)
    threads.emplace_back([&, s] {
      for (int i = 0; i < 60; ++i) {
        auto q = test::vec(s * 100 + i, W);
        auto hits = store.vector_search(q, "p", 5);
        if (!hits) { ++bad; continue; }
        float last = -1;
        for (const auto& h : *hits) {
          if (h.distance < last) ++bad;
          last = h.distance;
        }
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(store.delete_documents("p", "id LIKE 'del-%'"));
  EXPECT_EQ(bad.load(), 0);

  auto live = *store.get_connection("p");
  EXPECT_EQ(test::count_rows(live), 4u * 20 * 4);
  auto fresh = VectorDatabase::connect(dir.path());
  for (int i = 0; i < 10; ++i) {
    auto q = test::vec(7000 + i, W);
    auto a = live->open_table("knowledge_base")->search(q, "vector", "true", 7);
    auto b = (*fresh)->open_table("knowledge_base")->search(q, "vector", "true", 7);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->column("id")->text, b->column("id")->text);
    EXPECT_EQ(a->column("_distance")->floats, b->column("_distance")->floats);
  }
}

// Another process appends while this one appends and searches: each of its batches shows up
// whole once committed, and the in-memory index notices the other process's rows.
TEST(VectorConcurrency, TwoProcessesShareOneTable) {
  test::TempDir dir;
  VectorStore store;
  ASSERT_TRUE(store.init_project("p", dir.path().string()));
  ASSERT_TRUE(store.create_table_if_not_exists("p", W));
  ASSERT_TRUE(test::add(store, "p", test::rows("mine-", 0, 5, W), W));
  ASSERT_EQ(store.vector_search(test::vec(0, W), "p", 3)->size(), 3u);  // the index exists now

  constexpr int kBatches = 30;
  Child child("loop " + dir.path().string() + " " + std::to_string(kBatches));
  int mine = 5;
  for (int i = 0; i < kBatches; i += 3) {
    std::smatch m;
    ASSERT_TRUE(child.output.wait_for(std::regex("committed " + std::to_string(i) + "\n"), &m)) << child.output.text();
    ASSERT_TRUE(test::add(store, "p", test::rows("mine-", mine, 2, W), W));
    mine += 2;
    // The live index of this process finds the other process's committed batches, each whole.
    auto hits = store.vector_search(test::vec(0, W), "p", 1000);
    ASSERT_TRUE(hits) << hits.error();
    std::size_t theirs = 0, ours = 0;
    for (const auto& h : *hits) (h.text.starts_with("text of child") ? theirs : ours)++;
    EXPECT_EQ(theirs % 10, 0u) << "a batch seen in part";
    EXPECT_GE(theirs, static_cast<std::size_t>(10 * (i + 1)));
    EXPECT_EQ(ours, static_cast<std::size_t>(mine));
  }
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(test::count_rows(*store.get_connection("p")), static_cast<std::size_t>(mine + 10 * kBatches));
}

}  // namespace
}  // namespace orbitane::kb
