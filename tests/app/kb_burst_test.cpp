// Bursts of knowledge-base calls through the bridge of the assembled application, with the tiny
// embedding model in its local model folder: every call answers, and every batch's rows are there
// afterwards, whatever ran beside them.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "assembled_app.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "kb/chunking.hpp"
#include "kb/model_dir.hpp"
#include "support/bridge_client.hpp"
#include "support/timing.hpp"
#include "support/tiny_model.hpp"

namespace orbitane::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RawConnection;

class KbBurst : public AssembledAppTest {
 protected:
  // A project session with the model loaded and the project's table made; answers the session folder.
  fs::path ready_project(const std::string& project) {
    fs::create_directories(kb::local_model_dir());
    fs::copy(test::tiny_model(), kb::local_model_dir(), fs::copy_options::recursive);
    Json db = call("init_chat_dir", {{"sessionId", project}, {"isProject", true}, {"customRoot", root_.path().string()}});
    EXPECT_TRUE(db.is_string()) << db;
    fs::path session = fs::path(db.get<std::string>()).parent_path();
    db_ = db.get<std::string>();
    Json kb_dir = call("get_chat_kb_dir", {{"sessionId", project}, {"isProject", true}, {"customRoot", root_.path().string()}});
    EXPECT_EQ(call("plugin_kb_init_project", {{"projectId", project}, {"kbDir", kb_dir}}), nullptr);
    Json loaded = call("plugin_kb_init_model", {{"projectId", project}, {"modelName", "bge-small-zh-v1.5"}});
    EXPECT_TRUE(loaded.is_string() && loaded.get<std::string>().starts_with("Model ")) << loaded;
    return session;
  }

  // Sends every request at once, each on a connection of its own; answers the replies in order.
  std::vector<test::RawReply> burst(const std::vector<std::pair<std::string, Json>>& calls) {
    const int port = run_->backend().port();
    // Each request is sent as soon as its connection is open: the bridge closes a connection whose
    // head does not come in time, and a loaded machine can take that long for the earlier bodies.
    std::vector<RawConnection> conns;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      conns.emplace_back(port);
      conns.back().send(test::call_request(calls[i].first, to_compact(calls[i].second), run_->backend().token()));
    }
    std::vector<test::RawReply> out;
    for (auto& c : conns) out.push_back(c.read_reply(60s * test::kSlowdown));
    return out;
  }

  bool wait_for_event(const std::string& name, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& [event, payload] : run_->backend().emitted())
        if (event == name) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  test::TempDir root_;
  std::string db_;
};

TEST_F(KbBurst, BatchesSearchesIngestsAndABackfillAtOnce) {
  const std::string project = "7d1e2f3a-0b1c-4d2e-8f3a-4b5c6d3b4c5d";
  fs::path session = ready_project(project);
  fs::create_directories(session / "file");
  for (int f = 0; f < 3; ++f) std::ofstream(session / "file" / fmt::format("f{}.txt", f)) << "file text " << f;

  constexpr int kBatches = 40, kChunks = 5;
  // Mixed text of 1 MiB and more for the ingests: 3-byte characters and ASCII.
  std::string big;
  while (big.size() < (1u << 20)) big += "知识库 knowledge ";
  const std::size_t big_chunks = kb::chunk_text(big).size();

  std::vector<std::pair<std::string, Json>> calls;
  for (int b = 0; b < kBatches; ++b) {
    Json chunks = Json::array();
    for (int c = 0; c < kChunks; ++c)
      chunks.push_back({{"id", fmt::format("c{}-{}", b, c)}, {"content", fmt::format("burst {} chunk {} 文本", b, c)}});
    if (b == 7) chunks[2]["content"] = std::string("a NUL\0inside", 12);  // stored and answered whole
    Json nodes = Json::array({{{"id", fmt::format("n{}", b)}, {"name", "N"}, {"type_", "T"}, {"description", "d"}}});
    calls.push_back({"plugin_kb_save_knowledge_batch",
                     {{"projectId", project}, {"chunks", chunks}, {"nodes", nodes}, {"edges", Json::array()}}});
    if (b % 2 == 0) calls.push_back({"plugin_kb_query", {{"query", "burst"}, {"topK", 3}, {"projectId", project}}});
    if (b % 2 == 1) calls.push_back({"plugin_kb_search_hybrid", {{"projectId", project}, {"dbPath", db_}, {"query", "file"}}});
    if (b % 4 == 0) calls.push_back({"plugin_kb_ingest_text", {{"content", big}, {"sourcePath", "m"}, {"filename", "n"}}});
  }
  calls.push_back({"plugin_kb_backfill_project", {{"projectId", project}, {"projectDir", session.string()}}});

  auto replies = burst(calls);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& [command, args] = calls[i];
    const auto& r = replies[i];
    ASSERT_EQ(r.status, 200) << command << ": " << r.body;
    Json answer = Json::parse(r.body);
    if (command == "plugin_kb_save_knowledge_batch") {
      EXPECT_EQ(answer, fmt::format("Saved {} vectors to the knowledge base", kChunks + 1));
    } else if (command == "plugin_kb_query") {
      EXPECT_TRUE(answer.is_array() && answer.size() <= 3) << answer;
    } else if (command == "plugin_kb_search_hybrid") {
      EXPECT_TRUE(answer.is_string()) << answer;
    } else if (command == "plugin_kb_ingest_text") {
      EXPECT_EQ(answer.size(), big_chunks);
    } else {
      EXPECT_EQ(answer, nullptr);
    }
  }
  ASSERT_TRUE(wait_for_event("kb-init-complete", 60s * test::kSlowdown));

  // Every row of every batch and of the backfill, once.
  Json all = call("plugin_kb_query", {{"query", "burst"}, {"topK", 100000}, {"projectId", project}});
  ASSERT_TRUE(all.is_array()) << all;
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kBatches * (kChunks + 1) + 3));
  std::set<std::string> texts;
  for (const auto& hit : all) texts.insert(hit[0].get<std::string>());
  EXPECT_TRUE(texts.contains("burst 39 chunk 4 文本"));
  EXPECT_TRUE(texts.contains("file text 2"));
  EXPECT_TRUE(texts.contains(std::string("a NUL\0inside", 12)));
  // The backfill's rows in the session database, one transaction per file.
  auto db = sqlite::Database::open(db_, {.access = sqlite::Access::read_only});
  ASSERT_TRUE(db) << db.error();
  auto st = db->prepare("SELECT count(*) FROM document_chunks");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_int(0), 3);
}

}  // namespace
}  // namespace orbitane::app
