/*
 * Checks the commands that load the embedding model, set its mirror, try it out and report its
 * status. The fixture registers project "global" but leaves the model folder empty, so a test that
 * needs a model calls fill_local() first and those about failure can skip it. Two tests build a
 * state of their own around a different GPU probe: one that throws, to see a failure inside the
 * loader, and one that finds a device, to see which device is reported.
 */
#include "kb/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "model_fixture.hpp"
#include "platform/linux/gpu.hpp"

namespace orbitane::kb {
namespace {

class ModelCommandsTest : public ::testing::Test, public test::ModelFixture {
 protected:
  void SetUp() override {
    ::unsetenv("HF_ENDPOINT");
    // Model initialisation fails for an unregistered project, so this has to come before the tests
    // that expect it to succeed.
    ASSERT_TRUE(state.vector_store->init_project("global", (tmp / "global").string()));
  }
  KnowledgeBaseState state{manager()};
};

TEST_F(ModelCommandsTest, InitAnswersNullForAnyPath) {
  // None of these needs to name a usable database: the answer is null even for a path that does
  // not exist.
  for (const char* path : {"", "/no/such/db", "../x.db"}) {
    auto r = plugin_kb_init(path);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
  }
}

TEST_F(ModelCommandsTest, InitModelAnswersNameAndWidth) {
  fill_local();
  auto empty = plugin_kb_init_model(state, "global", "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, Json("Model  initialized with dimension 32"));
  auto base = plugin_kb_init_model(state, "global", "BAAI/bge-base-en-v1.5");
  ASSERT_TRUE(base) << base.error();
  // The width is the loaded model's own, whatever the id would have had.
  EXPECT_EQ(*base, Json("Model BAAI/bge-base-en-v1.5 initialized with dimension 32"));
}

TEST_F(ModelCommandsTest, InitModelPassesTheLoadErrorOn) {
  // No model files were put in place, so the load itself fails, and its message comes back
  // unchanged as the command's error.
  auto r = plugin_kb_init_model(state, "global", "BAAI/bge-m3");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("加载模型失败: ")) << r.error();
}

TEST_F(ModelCommandsTest, InitModelReportsAFailedLoaderThread) {
  // Stands in for a probe that fails by exception. The command has to turn that into an error
  // result, as an exception escaping a thread would end the process.
  struct ThrowingProbe final : platform::GpuProbe {
    bool driver_present() const override { throw std::runtime_error("probe broke"); }
  };
  // With the files present, the probe is the only thing left to fail.
  fill_local();
  KnowledgeBaseState broken{std::make_shared<EmbeddingManager>(
      EmbeddingManagerOptions{std::make_shared<ThrowingProbe>(), local, cache})};
  auto r = plugin_kb_init_model(broken, "global", "BAAI/bge-m3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Thread panicked");
  // The locks were released on the way out.
  EXPECT_FALSE(broken.embedding_manager->is_model_loaded());
  // 512 is the width reported while no model is loaded, so the failed attempt left the dimension
  // as it was.
  EXPECT_EQ(broken.embedding_manager->model_dimension(), 512u);
}

TEST_F(ModelCommandsTest, SetMirrorStoresTheTextAsGiven) {
  ASSERT_TRUE(plugin_kb_set_mirror(state, "https://mirror.example")->is_null());
  EXPECT_EQ(state.embedding_manager->config().mirror_url, "https://mirror.example");
  // An empty text replaces the earlier mirror; it is neither ignored nor swapped for a default.
  ASSERT_TRUE(plugin_kb_set_mirror(state, "")->is_null());
  EXPECT_EQ(state.embedding_manager->config().mirror_url, "");
}

TEST_F(ModelCommandsTest, TestEmbeddingNeedsALoadedModel) {
  auto before = plugin_kb_test_embedding(state, "你好");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "Model not initialized");
  fill_local();
  ASSERT_TRUE(plugin_kb_init_model(state, "global", "BAAI/bge-m3"));
  auto after = plugin_kb_test_embedding(state, "你好");
  ASSERT_TRUE(after) << after.error();
  // The length is that of the vector, 32 as the model's width, and not of the text.
  EXPECT_EQ(*after, Json("Successfully generated embedding with length: 32"));
}

TEST_F(ModelCommandsTest, StatusKeysAscendingWithAFreshDetection) {
  // An unknown project is no error here; it only makes store_initialized false.
  auto r = plugin_kb_get_status(state, "unknown-project");
  ASSERT_TRUE(r);
  // Comparing the whole text pins the order of the keys as well as their values.
  EXPECT_EQ(to_compact(*r), R"({"device_type":"CPU","model_files":false,"model_loaded":false,"store_initialized":false})");
  fill_local();
  ASSERT_TRUE(plugin_kb_init_model(state, "global", ""));
  EXPECT_EQ(to_compact(*plugin_kb_get_status(state, "global")),
            R"({"device_type":"CPU","model_files":true,"model_loaded":true,"store_initialized":true})");
  // With all three flags true, this pins the keys and their order but not which member feeds which
  // key.
  KbStatus all{"CPU", true, true, true};
  EXPECT_EQ(to_compact(all.to_json()), R"({"device_type":"CPU","model_files":true,"model_loaded":true,"store_initialized":true})");
}

// The machine's own probe finds a render node, but only the CPU provider runs the model.
TEST_F(ModelCommandsTest, StatusSaysCpuBesideARenderNodeWithOnlyTheCpuProvider) {
  std::filesystem::create_directories(tmp / "dri");
  // An empty file with a render node's name is enough for the probe to report a driver.
  std::ofstream(tmp / "dri" / "renderD128") << "";
  auto probe = platform::make_linux_gpu_probe(tmp / "dri");
  // Without this check the test could pass merely because no device was found, and the "CPU" below
  // would prove nothing.
  ASSERT_TRUE(probe->driver_present());
  fill_local();
  KnowledgeBaseState machine{std::make_shared<EmbeddingManager>(EmbeddingManagerOptions{probe, local, cache})};
  // This state has a vector store of its own, so the fixture's registration of "global" does not
  // count for it.
  ASSERT_TRUE(machine.vector_store->init_project("global", (tmp / "machine").string()));
  ASSERT_TRUE(plugin_kb_init_model(machine, "global", ""));
  EXPECT_EQ((*plugin_kb_get_status(machine, "global"))["device_type"], "CPU");
  EXPECT_EQ(machine.embedding_manager->config().device_type, "CPU");
}

}  // namespace
}  // namespace orbitane::kb
