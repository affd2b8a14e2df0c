// The resource, file and watcher commands reached through the real bridge of the assembled
// application, called the way the interface calls them: in bursts, concurrently.
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "assembled_app.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"
#include "platform/sim/file_watcher.hpp"
#include "support/bridge_client.hpp"

namespace orbitane::app {
namespace {
namespace fs = std::filesystem;

// Drives file commands through the bridge against a temporary folder and checks both the answers
// and what lands on disk. One test starts many imports of the same file name at once and looks for
// lost or overwritten results. The other follows one text file through write, read, search and
// delete, then watches the folder and follows a simulated change to the event stream. Steps in the
// second test build on each other, so their order matters.
class WiredFiles : public AssembledAppTest {
 protected:
  test::TempDir root_;
};

TEST_F(WiredFiles, ConcurrentImportsOfOneNameGetNamesOfTheirOwn) {
  constexpr int kCalls = 24;
  std::vector<std::future<Json>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // The async policy gives each call its own thread; the default policy could defer the calls
    // and run them one after another at get().
    calls.push_back(std::async(std::launch::async, [this] {
      return call("import_embedded_resource", {{"contentBase64", "aGVsbG8="},
                                               {"fileName", "same.png"},
                                               {"customRoot", root_.path().string()},
                                               {"resourceType", "image"},
                                               {"projectFolderName", nullptr}});
    }));
  }
  std::set<std::string> paths;
  for (auto& c : calls) {
    Json r = c.get();
    ASSERT_TRUE(r.is_string()) << r;
    ASSERT_FALSE(r.get<std::string>().starts_with("error")) << r;
    paths.insert(r.get<std::string>());
    // Reading the file back through the returned path shows that the answer names complete
    // content, not just a reserved name.
    std::ifstream f(r.get<std::string>(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "hello");
  }
  // The set drops duplicates, so 24 entries mean no two calls were given the same path.
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kCalls));
  const fs::path folder = root_.path() / "flows" / "common" / "images";
  // Counting directory entries also catches leftovers, such as a temporary file no answer
  // mentions.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), kCalls);
}

TEST_F(WiredFiles, SearchWriteDeleteAndWatch) {
  const std::string file = (root_.path() / "notes.txt").string();
  EXPECT_EQ(call("fs_crud_write", {{"path", file}, {"content", "hi"}}), nullptr);
  EXPECT_EQ(call("fs_exists", {{"path", file}}), true);
  EXPECT_EQ(call("fs_crud_read", {{"path", file}}), "hi");
  // These bytes are not valid UTF-8, so the read has to convert them. The temporary stream closes
  // at the end of the statement, before the read.
  std::ofstream(root_.path() / "gbk.log", std::ios::binary) << "\xC4\xE3\xBA\xC3";
  EXPECT_EQ(call("fs_crud_read", {{"path", (root_.path() / "gbk.log").string()}}), "你好");
  // The upper-case pattern must still find notes.txt, while gbk.log stays out.
  Json hits = call("fs_search", {{"directory", root_.path().string()}, {"pattern", "*.TXT"}, {"maxDepth", nullptr}});
  ASSERT_TRUE(hits.is_array()) << hits;
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["path"], file);
  EXPECT_EQ(hits[0]["size"], 2);
  // Comparing the raw text pins the key order too, and leaving out maxDepth must work like null.
  EXPECT_EQ(wire("fs_search", {{"directory", root_.path().string()}, {"pattern", "*.TXT"}}),
            fmt::format(R"([{{"path":{},"name":"notes.txt","size":2,"is_dir":false}}])", to_compact(Json(file))));
  EXPECT_EQ(call("resolve_file_path", {{"path", file}}), file);
  EXPECT_EQ(call("fs_crud_delete", {{"path", file}}), nullptr);
  EXPECT_EQ(call("fs_crud_delete", {{"path", file}}), "error: No such file or directory (os error 2)");

  const std::string dir = root_.path().string();
  EXPECT_EQ(call("cmd_watch_directory", {{"dirPath", dir}}), "监听成功注册: " + dir);
  auto& sim = dynamic_cast<platform::SimFileWatcher&>(*run_->app().state<platform::Platform>()->file_watcher);
  // The stream is opened before the change is delivered, so the event has a listener.
  test::EventStream events(run_->backend().port(), run_->backend().token());
  ASSERT_FALSE(events.stream_id().empty());
  ASSERT_EQ(sim.deliver(dir, {platform::FsChange::renamed_to, "b.txt"}), 1);
  // The page reads the payload's keys in their declared order.
  EXPECT_TRUE(events.wait_for(fmt::format(R"x({{"event":"fs-event","payload":{{"path":{},"kind":"Modify(Name(To))"}}}})x",
                                          to_compact(Json(dir + "/b.txt")))))
      << events.text();
  // The file was deleted above, so this path no longer exists.
  EXPECT_EQ(call("cmd_watch_directory", {{"dirPath", file}}), "error: 目录不存在或路径无效: " + file);
  EXPECT_EQ(call("cmd_unwatch_directory", {{"dirPath", dir}}), true);
  EXPECT_EQ(sim.live_watches(), 0u);
  // A second unwatch finds nothing to remove and answers false instead of an error.
  EXPECT_EQ(call("cmd_unwatch_directory", {{"dirPath", dir}}), false);
}

}  // namespace
}  // namespace orbitane::app
