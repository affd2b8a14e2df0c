/*
 * Exercises saving chunks and graph nodes as embedded rows in one project's vector table. The
 * fixture registers project "p", and the tests call the save command and then read the table back
 * to compare what was stored with what was answered. The first test leaves the model unloaded on
 * purpose; the other two put the model files in place and load them before saving. Together they
 * hold the command to all or nothing: a batch that fails leaves no rows behind.
 */
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kb/commands.hpp"
#include "model_fixture.hpp"
#include "vector_fixture.hpp"

namespace orbitane::kb {
namespace {

namespace fs = std::filesystem;

class KnowledgeBatchTest : public ::testing::Test, public test::ModelFixture {
 protected:
  void SetUp() override {
    ::unsetenv("HF_ENDPOINT");
    ASSERT_TRUE(state.vector_store->init_project("p", (tmp / "p").string()));
  }
  KnowledgeBaseState state{manager()};

  // The stored rows, in the order of their ids.
  test::Rows stored() {
    // The map sorts the ids bytewise and keeps each one's row index, so the result does not depend
    // on the table's own order. "c10" would sort before "c2", and of two rows sharing an id only
    // the later one would remain.
    auto all = test::all_rows(*state.vector_store->get_connection("p"));
    std::map<std::string, std::size_t> by_id;
    for (std::size_t i = 0; i < all.num_rows(); ++i) by_id[all.column("id")->text[i]] = i;
    test::Rows r;
    for (const auto& [id, i] : by_id) {
      r.ids.push_back(id);
      r.texts.push_back(all.column("text")->text[i]);
      r.metadata.push_back(all.column("metadata")->text[i]);
    }
    return r;
  }
};

TEST_F(KnowledgeBatchTest, EmptyBatchesSaveNothingEvenWithoutAModel) {
  // Edges add no vectors, so a batch holding only an edge still counts as empty.
  std::vector<GraphEdge> edges = {{"a", "b", "r", {}, {}}};
  auto r = plugin_kb_save_knowledge_batch(state, "p", {}, {}, edges);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json("No data to save"));
  // The table was made all the same.
  EXPECT_THAT(*(*state.vector_store->get_connection("p"))->table_names(), ::testing::ElementsAre("knowledge_base"));
  // The project is looked up before the batch is found empty, so an unregistered one is an error
  // even with nothing to save.
  EXPECT_EQ(plugin_kb_save_knowledge_batch(state, "q", {}, {}, {}).error(),
            "Knowledge base not initialized for project: q");
  std::vector<DocumentChunk> one = {{"c", "text", {}}};
  EXPECT_EQ(plugin_kb_save_knowledge_batch(state, "p", one, {}, {}).error(), "Model not initialized");
  EXPECT_EQ(test::count_rows(*state.vector_store->get_connection("p")), 0u);
}

TEST_F(KnowledgeBatchTest, ChunksThenNodesInOneWrite) {
  fill_local();
  ASSERT_TRUE(state.embedding_manager->load_model(""));
  std::vector<DocumentChunk> chunks = {{"c1", "hello world", std::string(R"({"k":1})")},
                                       {"c2", "中文 cafe!", std::nullopt},
                                       {"c3", "x", std::nullopt}};
  // A node's text is its name, ": " and its description; the type is left out. An empty
  // description therefore leaves "Empty: " with its trailing space.
  std::vector<GraphNode> nodes = {{"n1", "Paris", "City", "capital of France", std::nullopt, std::string("{}")},
                                  {"n2", "Empty", "Thing", "", std::string("/f"), std::nullopt}};
  auto r = plugin_kb_save_knowledge_batch(state, "p", chunks, nodes, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json("Saved 5 vectors to the knowledge base"));
  auto rows = stored();
  EXPECT_EQ(rows.ids, (std::vector<std::string>{"c1", "c2", "c3", "n1", "n2"}));
  EXPECT_EQ(rows.texts,
            (std::vector<std::string>{"hello world", "中文 cafe!", "x", "Paris: capital of France", "Empty: "}));
  EXPECT_EQ(rows.metadata, (std::vector<std::string>{R"({"k":1})", "", "", "{}", ""}));
  // The vectors are the texts' embeddings: each text finds its own row first.
  auto hit = state.vector_store->vector_search(*state.embedding_manager->embed_text("Paris: capital of France"), "p", 1);
  EXPECT_EQ((*hit)[0].text, "Paris: capital of France");
  EXPECT_LT((*hit)[0].distance, 1e-6f);
}

// A text the model cannot run (more tokens than its position table holds) in the middle of a
// batch: the texts of nine runs before it were embedded (the longest text goes last), but nothing
// is written.
TEST_F(KnowledgeBatchTest, AnEmbeddingFailureHalfwayWritesNothing) {
  fill_local();
  Json tok = *parse_json(test::read_file(local / "tokenizer.json"));
  // The limit has to exceed what the model can run, or the tokenizer would cut the long text to a
  // length that embeds without error.
  tok["truncation"] = Json{{"max_length", 600}, {"direction", "Right"}};
  std::ofstream(local / "tokenizer.json", std::ios::trunc) << tok.dump();
  std::string boom;
  for (int i = 0; i < 590; ++i) boom += "hello ";
  auto opts = options();
  opts.batch_size = 4;
  // The store is shared with the fixture's state, so the count at the end would see rows written
  // through this one.
  KnowledgeBaseState small{std::make_shared<EmbeddingManager>(opts), state.vector_store};
  ASSERT_TRUE(small.embedding_manager->load_model(""));
  std::vector<DocumentChunk> chunks;
  // Forty texts at four a run make ten runs, with the failing text in the last.
  for (int i = 0; i < 40; ++i) chunks.push_back({"c" + std::to_string(i), i == 21 ? boom : "hello world", {}});
  auto r = plugin_kb_save_knowledge_batch(small, "p", chunks, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Embedding failed: ")) << r.error();
  EXPECT_EQ(test::count_rows(*state.vector_store->get_connection("p")), 0u);
}

}  // namespace
}  // namespace orbitane::kb
