// Retrieval end to end: a session folder made by the session store, a vector table of the tiny
// model's embeddings made by the vector store, then the gateway after a "restart" (the connection
// released) answering queries and grounding the chat on them.
#include <gtest/gtest.h>

#include <future>

#include "core/json.hpp"
#include "gateway_fixture.hpp"
#include "kb/state.hpp"
#include "platform/sim/gpu.hpp"
#include "sessions/commands.hpp"
#include "stream_client.hpp"
#include "support/fake_chat_provider.hpp"
#include "support/tiny_model.hpp"

namespace orbitane::gateway {
namespace {
namespace fs = std::filesystem;

// The position of a text ties it to its id, metadata and vector when the rows are added in SetUp,
// so the three lists there must keep the same length and order.
const std::vector<std::string> kTexts = {"the cat sat on the mat", "quantum physics lecture notes",
                                         "a recipe for sourdough bread"};
constexpr const char* kProject = "proj_rag123456";

// The knowledge state handed to a gateway, with its model folder and cache inside a temporary
// folder. The folder is declared first because the model path is built from it, and it is removed
// last, after this object's hold on the state is released.
struct Knowledge {
  test::TempDir tmp;
  fs::path local = tmp / "local_model";
  std::shared_ptr<kb::KnowledgeBaseState> kb = std::make_shared<kb::KnowledgeBaseState>();

  // Without a model the local folder is not even created, which gives the test of the 503 answer
  // its failing load. HF_ENDPOINT is cleared so that a value from the developer's environment
  // cannot play a part.
  explicit Knowledge(bool with_model) {
    ::unsetenv("HF_ENDPOINT");
    if (with_model) {
      fs::create_directories(local);
      for (const char* f : {"model.onnx", "tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"})
        fs::copy_file(test::tiny_model() / f, local / f);
    }
    kb->embedding_manager = std::make_shared<kb::EmbeddingManager>(
        kb::EmbeddingManagerOptions{std::make_shared<platform::SimGpuProbe>(false), local, tmp / "cache"});
  }
};


// Builds a project with three embedded texts on disk, then drops its connection. Each test thus
// starts as after a restart: the data is there and the model is loaded, but the vector store does
// not know the project.
class Retrieval : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = g_.base_dir() / "root";
    // The root has to be set through the gateway before any query, because reconnection looks for
    // the project's folder below it.
    ASSERT_EQ(g_.post("/api/config/set_root", Json{{"custom_root", root_.string()}}.dump())->status, 200);
    // The helper returns the database's path; its parent is the session folder, and the vector
    // table goes into "data" beside the database.
    fs::path folder = make_session(g_.runtime(), root_, kProject).parent_path();
    // What the knowledge commands do before a restart: load the model, open the table, add rows.
    auto& kb = *knowledge_.kb;
    ASSERT_TRUE(kb.embedding_manager->load_model(""));
    ASSERT_TRUE(kb.vector_store->init_project(kProject, (folder / "data").string()));
    // The table's width is taken from the loaded model, so the model has to be loaded before the
    // table is made.
    ASSERT_TRUE(kb.vector_store->create_table_if_not_exists(kProject, kb.embedding_manager->model_dimension()));
    auto vectors = kb.embedding_manager->embed_texts(kTexts);
    ASSERT_TRUE(vectors) << vectors.error();
    std::vector<std::string> ids = {"a", "b", "c"}, metadata = {"{}", "{}", "{}"};
    ASSERT_TRUE(kb.vector_store->add_documents(kProject, ids, kTexts, metadata, *vectors,
                                               kb.embedding_manager->model_dimension()));
    // The rows stay on disk and only the registration goes, so a later query must find and open
    // the folder by itself.
    kb.vector_store->release_connection(kProject);
  }

  httplib::Result query(const Json& body) { return g_.post("/api/rag/query", body.dump()); }

  Knowledge knowledge_{true};
  // Declared after knowledge_ because it takes its state from there; being destroyed first, it
  // also stops the server before the temporary model folder is removed.
  GatewayFixture g_{test_settings(), knowledge_.kb};
  fs::path root_;
};

TEST_F(Retrieval, ReconnectsAfterARestartAndAnswersTheNearest) {
  testing::internal::CaptureStdout();
  // The blanks around the id must be trimmed before the lookup: the connection is later found
  // under the bare id.
  auto r = query({{"query", "quantum physics lecture notes"}, {"project_id", std::string("  ") + kProject + " "}, {"top_k", 2}});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // Compared as text, not as parsed JSON, so the order of the fields and the form of 0.0 are fixed
  // too. The query equals a stored text, so its distance is zero and it comes first; a lower score
  // means a closer match.
  EXPECT_TRUE(r->body.starts_with(R"({"results":[{"text":"quantum physics lecture notes","score":0.0},{"text":")"))
      << r->body;
  EXPECT_EQ(Json::parse(r->body)["results"].size(), 2u);
  EXPECT_TRUE(knowledge_.kb->vector_store->has_connection(kProject));
  for (std::string line : {"[ChatServer] 自动重连使用的数据根目录: ", "[ChatServer] 找到有效路径: ",
                           "[ChatServer] 向量表已确认/创建 (dim=32)", "[ChatServer] ✅ RAG 检索完成，返回 2 条结果"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // Registered now: no second reconnection; the default top_k is 5.
  testing::internal::CaptureStdout();
  r = query({{"query", "bread"}, {"project_id", kProject}});
  out = testing::internal::GetCapturedStdout();
  // Five are allowed by default but the table holds three rows, so all three come back.
  EXPECT_EQ(Json::parse(r->body)["results"].size(), 3u);
  EXPECT_EQ(out.find("自动重连使用的数据根目录"), std::string::npos);
}

TEST_F(Retrieval, RefusalsAndAMissingProject) {
  auto r = query({{"query", "q"}, {"project_id", " \t"}});
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "project_id 为空，无法执行 RAG 检索。请检查 HTML 中 __OB_CHAT_CONFIG__.kbProjectId 是否正确注入");
  // An id that would climb out of the root is refused as a bad request, and nothing may be created
  // on the way.
  r = query({{"query", "q"}, {"project_id", "../../etc"}});
  EXPECT_EQ(r->status, 400);
  EXPECT_FALSE(fs::exists(root_ / "etc"));

  testing::internal::CaptureStderr();
  r = query({{"query", "q"}, {"project_id", "nothing_987654"}});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->status, 500);
  auto lines = r->body;
  EXPECT_TRUE(lines.starts_with("VectorDB 连接未注册且自动重连失败 (project_id='nothing_987654')。\n重连错误: ")) << lines;
  // The message names the folder that was tried. For nothing_987654 that is chat/proj-987654/data:
  // the part after the underscore is kept and the prefix replaced.
  EXPECT_NE(lines.find("已尝试路径:\n" + (root_ / "chat" / "proj-987654" / "data").string()), std::string::npos) << lines;
  EXPECT_TRUE(lines.ends_with("\n可能原因：\n1. 应用重启后 VectorDB 连接丢失且数据目录不存在\n"
                              "2. kbProjectId 值与实际创建的 project 不一致\n3. 知识库数据已被删除"))
      << lines;
  EXPECT_NE(err.find("[ChatServer] ❌ VectorDB 连接未注册"), std::string::npos);
  // The failed attempt must leave no registration behind, or the next query would skip
  // reconnecting.
  EXPECT_FALSE(knowledge_.kb->vector_store->has_connection("nothing_987654"));
}

TEST_F(Retrieval, ChatStreamAddsThePassages) {
  test::FakeChatProvider fake;
  fake.answer(test::FakeAnswer::stream({"ok"}));
  // The chat does not reconnect by itself: the route above did.
  ASSERT_EQ(query({{"query", "x"}, {"project_id", kProject}})->status, 200);
  auto a = post_stream("http://127.0.0.1:" + std::to_string(g_.port()) + "/api/chat/stream",
                       Json{{"question", "a recipe for sourdough bread"}, {"rag_enabled", true}, {"kb_project_id", kProject},
                            {"rag_top_k", 2}, {"system_prompt", "P"}, {"api_endpoint", fake.url()}}
                           .dump(),
                       {{"X-Orbitane-Gateway-Key", kAppKey}});
  EXPECT_EQ(a.events.back(), R"({"done":true})");
  Json sent = Json::parse(fake.requests().back().body);
  std::string system = sent["messages"][0]["content"];
  // The caller's prompt stays in front, then the heading, then the passages from nearest to
  // farthest. The question equals the bread text, so that one leads; the rule after it separates
  // it from the second of the two passages asked for.
  EXPECT_TRUE(system.starts_with("P\n\n以下是与用户问题相关的参考资料：\n\na recipe for sourdough bread\n\n---\n\n")) << system;
}

TEST(RetrievalModel, LoadsTheConfiguredModelOrAnswers503) {
  {
    // The inner block ends this gateway and its state before the second pair is built.
    Knowledge none(false);
    GatewayFixture g(test_settings(), none.kb);
    auto r = g.post("/api/rag/query", R"({"query":"q","project_id":"p"})");
    EXPECT_EQ(r->status, 503);
    EXPECT_TRUE(r->body.starts_with("Embedding 模型自动初始化失败: ")) << r->body;
    EXPECT_TRUE(r->body.ends_with("。请先在 Orbitane 应用中使用知识库功能以加载模型")) << r->body;
  }
  Knowledge local(true);
  GatewayFixture g(test_settings(), local.kb);
  // The model files are present but nothing has loaded them yet, so the query itself must do it.
  // The move from 503 to 500 shows that it got past the model and failed at the project.
  auto r = g.post("/api/rag/query", R"({"query":"q","project_id":"kb_none"})");
  EXPECT_TRUE(local.kb->embedding_manager->is_model_loaded());
  EXPECT_EQ(r->status, 500);  // loaded; the project has no data
  // No root was set here, so the default folder below the base directory is searched, and an id
  // starting with "kb_" is used whole as the folder name.
  EXPECT_NE(r->body.find((g.base_dir() / "Orbitane_Data" / "kb" / "kb_none" / "data").string()), std::string::npos);
}

}  // namespace
}  // namespace orbitane::gateway
