#include "kb/embedding_manager.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "fake_hub.hpp"
#include "kb/model_catalog.hpp"
#include "model_fixture.hpp"

namespace orbitane::kb {
namespace {

namespace fs = std::filesystem;
using test::ModelFixture;

class EmbeddingManagerTest : public ::testing::Test, public ModelFixture {
 protected:
  void SetUp() override { ::unsetenv("HF_ENDPOINT"); }
};

TEST_F(EmbeddingManagerTest, FreshManagerHasNoModel) {
  auto m = manager();
  EXPECT_EQ(m->model_dimension(), 512u);
  EXPECT_FALSE(m->is_model_loaded());
  auto v = m->embed_text("hello");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "Model not initialized");
  EmbeddingConfig c = m->config();
  EXPECT_EQ(c.model_name, "BAAI/bge-m3");
  EXPECT_EQ(c.device_type, "CPU");
  EXPECT_FALSE(c.mirror_url);
}

// What onboarding asks: whether a load would find the files without the hub (the local folder
// with its tokenizer, or the configured model in the cache), nothing fetched or loaded.
TEST_F(EmbeddingManagerTest, ModelFilesArePresentInTheLocalFolderOrTheCache) {
  auto m = manager();
  EXPECT_FALSE(m->model_files_present());
  place(local, "model.onnx", "model.onnx");
  EXPECT_FALSE(m->model_files_present());  // no tokenizer
  place(local, "tokenizer.json", "tokenizer.json");
  EXPECT_TRUE(m->model_files_present());
  fs::remove_all(local);
  std::string folder(catalogue_model_for("BAAI/bge-m3").repo);
  for (auto pos = folder.find('/'); pos != std::string::npos; pos = folder.find('/', pos + 2)) folder.replace(pos, 1, "--");
  for (const char* f : {"model.onnx", "tokenizer.json"}) place(cache / folder, f, f);
  EXPECT_TRUE(m->model_files_present());
  EXPECT_FALSE(m->is_model_loaded());
}

TEST(ModelCatalog, WidthsComeFromTheTableById) {
  const std::vector<std::pair<std::string, std::size_t>> widths = {
      {"BAAI/bge-small-zh-v1.5", 512}, {"BAAI/bge-m3", 512},      {"BAAI/bge-base-en-v1.5", 768},
      {"BAAI/bge-small-en-v1.5", 384}, {"bge-m3", 384},           {"baai/bge-m3", 384},
      {"BAAI/bge-m3 ", 384},           {"", 384},
  };
  for (const auto& [id, width] : widths) EXPECT_EQ(model_dimension_for(id), width) << id;
  EXPECT_EQ(catalogue_model_for("BAAI/bge-m3").repo, catalogue_model_for("BAAI/bge-small-zh-v1.5").repo);
  EXPECT_EQ(catalogue_model_for("anything").repo, catalogue_model_for("BAAI/bge-small-en-v1.5").repo);
}

// The folder model serves every id, and the width is the one it really produces; before any load
// the width follows the configured id.
TEST_F(EmbeddingManagerTest, FolderModelServesEveryIdWithItsOwnWidth) {
  fill_local();
  auto m = manager();
  EXPECT_EQ(m->model_dimension(), 512u);
  for (const char* id : {"BAAI/bge-base-en-v1.5", "BAAI/bge-small-en-v1.5", "baai/bge-m3", "", "BAAI/bge-m3"}) {
    ASSERT_TRUE(m->load_model(id)) << id;
    EXPECT_EQ(m->model_dimension(), 32u) << id;
    auto v = m->embed_text("hello world");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->size(), 32u);
  }
}

// One text per run or many per run: the same vectors, whatever the batch size, for texts of very
// different lengths (padding and masking must not leak into a shorter text's vector).
TEST_F(EmbeddingManagerTest, BatchAndSingleEmbeddingsAgree) {
  fill_local();
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += i % 3 ? "hello world " : "中文 ";
  const std::vector<std::string> texts = {"hello world", "", "中文 cafe!", long_text, "x", "unwanted running foobar",
                                          "hello world", "你好，世界。我的语言是中文", long_text.substr(0, 300)};
  for (std::size_t batch : {1u, 3u, 16u}) {
    auto opts = options();
    opts.batch_size = batch;
    EmbeddingManager m(opts);
    EXPECT_EQ(m.embed_texts(texts).error(), "Model not initialized");
    ASSERT_TRUE(m.load_model("BAAI/bge-m3"));
    auto all = m.embed_texts(texts);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "batch " << batch << ", text " << i);
      test::expect_near((*all)[i], *m.embed_text(texts[i]), 1e-5f);
    }
    auto none = m.embed_texts({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

TEST_F(EmbeddingManagerTest, EmbeddingsAreDeterministicUnitLengthAndMatchTheReference) {
  fill_local();
  auto m = manager();
  ASSERT_TRUE(m->load_model("BAAI/bge-m3"));
  auto a = m->embed_text("Hello, World");
  auto b = m->embed_text("Hello, World");
  auto other = m->embed_text("中文 cafe!");
  ASSERT_TRUE(a && b && other);
  test::expect_near(*a, *b, 1e-5f);
  EXPECT_FALSE(test::near(*a, *other));
  for (const auto* v : {&*a, &*other}) {
    double sum = 0;
    for (float x : *v) sum += double(x) * x;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-5);
  }
  // "hello world" and "中文 cafe!" tokenize to the reference's id sequences.
  test::expect_near(*m->embed_text("hello world"), reference(1));
  test::expect_near(*other, reference(2));
}

// Which file the folder model is read from: the first name that exists, even when it is broken.
TEST_F(EmbeddingManagerTest, FolderFilePreference) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> files;  // model file name, good (true) or garbage
    bool tokenizer;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"model.onnx first", {{"model.onnx", true}, {"model_optimized.onnx", false}, {"model_quantized.onnx", false}}, true, true},
      {"a broken model.onnx is still chosen", {{"model.onnx", false}, {"model_optimized.onnx", true}}, true, false},
      {"model_optimized.onnx second", {{"model_optimized.onnx", true}, {"model_quantized.onnx", false}}, true, true},
      {"model_quantized.onnx alone, no optional files", {{"model_quantized.onnx", true}}, true, true},
      {"no tokenizer.json: the catalogue is used", {{"model.onnx", true}}, false, false},
      {"no model file: the catalogue is used", {}, true, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::create_directories(dir.path());
    for (const auto& [file, good] : c.files) {
      if (good) place(dir.path(), "model.onnx", file);
      else std::ofstream(dir / file) << "garbage";
    }
    if (c.tokenizer) place(dir.path(), "tokenizer.json", "tokenizer.json");
    EmbeddingManager m({gpu, dir.path(), cache});
    auto r = m.load_model("BAAI/bge-m3");
    EXPECT_EQ(bool(r), c.loads) << c.name << ": " << (r ? "" : r.error());
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("加载模型失败: ")) << r.error();
    } else {
      EXPECT_TRUE(m.embed_text("hello")) << c.name;
    }
  }
}

TEST_F(EmbeddingManagerTest, AnEntryOfAnyKindCountsAsPresent) {
  fs::create_directories(local / "model.onnx");  // a folder: exists, reads as empty
  place(local, "model.onnx", "model_optimized.onnx");
  place(local, "tokenizer.json", "tokenizer.json");
  auto m = manager();
  auto r = m->load_model("BAAI/bge-m3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "加载模型失败: the model file is empty");
}

TEST_F(EmbeddingManagerTest, AlreadyLoadedIdSkipsEverything) {
  fill_local();
  auto m = manager();
  ASSERT_TRUE(m->load_model("BAAI/bge-m3"));
  int probes = gpu->calls();
  gpu->set_present(true);
  m->set_mirror("http://127.0.0.1:1");
  ASSERT_TRUE(m->load_model("BAAI/bge-m3"));
  EXPECT_EQ(gpu->calls(), probes);
  EXPECT_EQ(m->config().device_type, "CPU");
  EXPECT_EQ(std::getenv("HF_ENDPOINT"), nullptr);
  // An empty id never counts as loaded: the configured model is loaded again.
  ASSERT_TRUE(m->load_model(""));
  EXPECT_EQ(gpu->calls(), probes + 1);
  EXPECT_EQ(m->config().device_type, "CPU");  // a driver, but no GPU provider runs the model
  EXPECT_STREQ(std::getenv("HF_ENDPOINT"), "http://127.0.0.1:1");
}

// A failed load keeps the id, the device and the width of the model that stays loaded.
TEST_F(EmbeddingManagerTest, FailedLoadChangesNothing) {
  fill_local();
  auto m = manager();
  ASSERT_TRUE(m->load_model("BAAI/bge-m3"));
  auto before = m->embed_text("hello world");
  fs::remove(local / "tokenizer.json");
  gpu->set_present(true);
  auto r = m->load_model("BAAI/bge-base-en-v1.5");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("加载模型失败: no model hub endpoint")) << r.error();
  EXPECT_TRUE(m->is_model_loaded());
  EXPECT_EQ(m->model_dimension(), 32u);
  EXPECT_EQ(m->config().model_name, "BAAI/bge-m3");
  EXPECT_EQ(m->config().device_type, "CPU");
  test::expect_near(*m->embed_text("hello world"), *before, 1e-5f);
  // Asking for the failed id again tries again instead of finding it "already loaded".
  int probes = gpu->calls();
  EXPECT_FALSE(m->load_model("BAAI/bge-base-en-v1.5"));
  EXPECT_EQ(gpu->calls(), probes + 1);
}

// A tokenizer.json above the limit is refused before it is read (a huge one would take gigabytes
// parsed); one at the limit loads.
TEST_F(EmbeddingManagerTest, ATokenizerFileAboveTheLimitIsRefusedUnread) {
  fill_local();
  const auto size = fs::file_size(local / "tokenizer.json");
  auto opts = options();
  opts.max_tokenizer_bytes = size - 1;
  EmbeddingManager small(opts);
  auto r = small.load_model("BAAI/bge-m3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("加载模型失败: tokenizer.json: the file has {} bytes, more than the {} a tokenizer may have",
                                   size, size - 1));
  EXPECT_FALSE(small.is_model_loaded());
  opts.max_tokenizer_bytes = size;
  EmbeddingManager exact(opts);
  EXPECT_TRUE(exact.load_model("BAAI/bge-m3"));
  EXPECT_EQ(EmbeddingManagerOptions{}.max_tokenizer_bytes, 32ull << 20);
}

// The model's configuration bounds the ids by its own table: a tokenizer naming an id past it is
// refused when the model loads.
TEST_F(EmbeddingManagerTest, TheModelsTableSizeBoundsTheTokenizersIds) {
  fill_local();
  Json config = *parse_json(test::read_file(local / "config.json"));
  config["vocab_size"] = 20;
  std::ofstream(local / "config.json", std::ios::trunc) << config.dump();
  auto r = manager()->load_model("BAAI/bge-m3");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is outside the vocabulary of 20 ids"), std::string::npos) << r.error();
}

// The probe comes from the platform: a manager made without one never reaches the machine's own.
TEST_F(EmbeddingManagerTest, WithoutAGpuProbeEveryLoadFails) {
  fill_local();
  EmbeddingManager m({.local_model_dir = local, .hub_cache_dir = cache});
  auto r = m.load_model("BAAI/bge-m3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no GPU probe was given");
  EXPECT_FALSE(m.is_model_loaded());
}

// Only ONNX Runtime's CPU provider is registered, so a GPU driver alone never makes the device "GPU".
TEST_F(EmbeddingManagerTest, DeviceTypeIsAFreshDetectionAndNeverClaimsAnUnusedGpu) {
  gpu->set_present(true);
  auto m = manager();
  int probes = gpu->calls();
  EXPECT_EQ(m->get_device_type(), "CPU");
  EXPECT_EQ(gpu->calls(), probes + 1);
  fill_local();
  ASSERT_TRUE(m->load_model("BAAI/bge-m3"));
  EXPECT_EQ(m->config().device_type, "CPU");
  gpu->set_present(false);
  EXPECT_EQ(m->get_device_type(), "CPU");
  EXPECT_EQ(m->config().device_type, "CPU");
}

// Hub layout for the tiny model under a catalogue repository.
void publish(const fs::path& root, std::string_view repo, bool with_optional) {
  fs::path dir = root / std::string(repo);
  ModelFixture::place(dir / "onnx", "model.onnx", "model.onnx");
  ModelFixture::place(dir, "tokenizer.json", "tokenizer.json");
  if (with_optional) ModelFixture::place(dir, "tokenizer_config.json", "tokenizer_config.json");
}

TEST_F(EmbeddingManagerTest, DownloadsFromTheMirrorIntoTheCacheOnce) {
  publish(tmp / "hub", "BAAI/bge-small-zh-v1.5", true);
  test::FakeHub hub(tmp / "hub");
  auto m = manager();
  m->set_mirror(hub.endpoint() + "/");
  ASSERT_TRUE(m->load_model("BAAI/bge-m3"));
  EXPECT_STREQ(std::getenv("HF_ENDPOINT"), (hub.endpoint() + "/").c_str());
  EXPECT_EQ(hub.requests(), 5);  // model, tokenizer and the three optional files (two of them 404)
  fs::path cached = cache / "BAAI--bge-small-zh-v1.5";
  EXPECT_TRUE(fs::exists(cached / "model.onnx"));
  EXPECT_TRUE(fs::exists(cached / "tokenizer_config.json"));
  EXPECT_FALSE(fs::exists(cached / "config.json"));
  for (const auto& e : fs::directory_iterator(cached))
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
  test::expect_near(*m->embed_text("hello world"), reference(1));

  // A second manager over the same cache needs neither the hub nor a mirror.
  ::unsetenv("HF_ENDPOINT");
  auto again = manager();
  ASSERT_TRUE(again->load_model("BAAI/bge-small-zh-v1.5"));
  EXPECT_EQ(hub.requests(), 5);
}

TEST_F(EmbeddingManagerTest, EndpointFromTheEnvironmentWhenNoMirrorIsSet) {
  publish(tmp / "hub", "BAAI/bge-small-en-v1.5", false);
  test::FakeHub hub(tmp / "hub");
  ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
  auto m = manager();
  EXPECT_EQ(m->model_dimension(), 512u);
  ASSERT_TRUE(m->load_model("unknown/model"));
  EXPECT_EQ(m->model_dimension(), 32u);
  EXPECT_TRUE(fs::exists(cache / "BAAI--bge-small-en-v1.5" / "model.onnx"));
}

TEST_F(EmbeddingManagerTest, HubFailuresAreLoadFailures) {
  publish(tmp / "hub", "BAAI/bge-small-zh-v1.5", false);
  fs::remove(tmp / "hub" / "BAAI/bge-small-zh-v1.5" / "tokenizer.json");
  test::FakeHub hub(tmp / "hub");
  auto m = manager();
  m->set_mirror(hub.endpoint());
  auto missing = m->load_model("BAAI/bge-base-en-v1.5");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "加载模型失败: " + hub.endpoint() +
                                 "/BAAI/bge-base-en-v1.5/resolve/main/onnx/model.onnx: HTTP 404");
  auto no_tokenizer = m->load_model("BAAI/bge-m3");
  ASSERT_FALSE(no_tokenizer);
  EXPECT_NE(no_tokenizer.error().find("tokenizer.json: HTTP 404"), std::string::npos) << no_tokenizer.error();
  EXPECT_FALSE(fs::exists(cache / "BAAI--bge-small-zh-v1.5" / "tokenizer.json"));
  EXPECT_FALSE(m->is_model_loaded());
  EXPECT_EQ(m->model_dimension(), 512u);  // nothing loaded: the configured id's width

  m->set_mirror("http://127.0.0.1:1");  // nothing listens there
  auto refused = m->load_model("BAAI/bge-base-en-v1.5");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("加载模型失败: http://127.0.0.1:1/")) << refused.error();
  m->set_mirror("file:///etc");
  EXPECT_FALSE(m->load_model("BAAI/bge-base-en-v1.5"));
}

TEST_F(EmbeddingManagerTest, ADownloadThatDoesNotLoadIsNotKept) {
  publish(tmp / "hub", "BAAI/bge-small-zh-v1.5", false);
  fs::path served = tmp / "hub" / "BAAI/bge-small-zh-v1.5" / "onnx" / "model.onnx";
  std::ofstream(served, std::ios::trunc) << "<html>mirror error page</html>";
  test::FakeHub hub(tmp / "hub");
  auto m = manager();
  m->set_mirror(hub.endpoint());
  ASSERT_FALSE(m->load_model("BAAI/bge-m3"));
  EXPECT_FALSE(fs::exists(cache / "BAAI--bge-small-zh-v1.5"));
  place(served.parent_path(), "model.onnx", "model.onnx");
  ASSERT_TRUE(m->load_model("BAAI/bge-m3"));
}

// Files that downloaded fine but cannot be used here (a tokenizer of a kind not implemented) stay
// in the cache: the next load uses them again without asking the hub.
TEST_F(EmbeddingManagerTest, TheCacheSurvivesAFailureThatIsNotTheDownloads) {
  publish(tmp / "hub", "BAAI/bge-small-zh-v1.5", false);
  fs::path served = tmp / "hub" / "BAAI/bge-small-zh-v1.5" / "tokenizer.json";
  Json tok = *parse_json(test::read_file(served));
  tok["model"]["type"] = "BPE";
  std::ofstream(served, std::ios::trunc) << tok.dump();
  test::FakeHub hub(tmp / "hub");
  auto m = manager();
  m->set_mirror(hub.endpoint());
  auto r = m->load_model("BAAI/bge-m3");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("unsupported tokenizer model: BPE"), std::string::npos) << r.error();
  fs::path cached = cache / "BAAI--bge-small-zh-v1.5";
  EXPECT_TRUE(fs::exists(cached / "model.onnx"));
  EXPECT_TRUE(fs::exists(cached / "tokenizer.json"));
  int requests = hub.requests();
  EXPECT_FALSE(m->load_model("BAAI/bge-m3"));
  EXPECT_EQ(hub.requests(), requests);
}

// Partial files of killed downloads go when the next download starts, once they are a day old.
TEST_F(EmbeddingManagerTest, StalePartialFilesAreRemovedWhenADownloadStarts) {
  publish(tmp / "hub", "BAAI/bge-small-zh-v1.5", false);
  test::FakeHub hub(tmp / "hub");
  fs::path cached = cache / "BAAI--bge-small-zh-v1.5";
  fs::create_directories(cached);
  std::ofstream(cached / "model.onnx.part-old") << "x";
  std::ofstream(cached / "model.onnx.part-young") << "y";
  fs::last_write_time(cached / "model.onnx.part-old", fs::file_time_type::clock::now() - std::chrono::hours(25));
  fs::last_write_time(cached / "model.onnx.part-young", fs::file_time_type::clock::now() - std::chrono::hours(23));
  auto m = manager();
  m->set_mirror(hub.endpoint());
  ASSERT_TRUE(m->load_model("BAAI/bge-m3"));
  EXPECT_FALSE(fs::exists(cached / "model.onnx.part-old"));
  EXPECT_TRUE(fs::exists(cached / "model.onnx.part-young"));
}

}  // namespace
}  // namespace orbitane::kb
