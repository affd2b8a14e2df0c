// Threads sharing one manager: results stay correct, and the two locks never deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fake_hub.hpp"
#include "kb/embedding_manager.hpp"
#include "model_fixture.hpp"

namespace orbitane::kb {
namespace {

using namespace std::chrono_literals;

class ConcurrencyTest : public ::testing::Test, public test::ModelFixture {
 protected:
  void SetUp() override { ::unsetenv("HF_ENDPOINT"); }

  // Runs f on a thread and fails the test when it has not finished in time (a deadlock).
  static void within_deadline(std::function<void()> f) {
    auto done = std::async(std::launch::async, std::move(f));
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready) << "deadlock";
    done.get();
  }

  // step(thread, round) on 8 threads at once, `rounds` times each, within the deadline.
  static void on_threads(int rounds, const std::function<void(int, int)>& step) {
    within_deadline([&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < rounds; ++i) step(t, i);
        });
      for (auto& th : threads) th.join();
    });
  }
};

TEST_F(ConcurrencyTest, ManyThreadsEmbeddingGetTheirOwnResults) {
  fill_local();
  auto m = manager();
  ASSERT_TRUE(m->load_model("BAAI/bge-m3"));
  const std::vector<std::string> texts = {"hello world", "中文 cafe!", "unwanted running", "你好，世界", "x"};
  std::vector<std::vector<float>> expected;
  for (const auto& t : texts) expected.push_back(*m->embed_text(t));

  std::atomic<int> wrong{0};
  on_threads(40, [&](int t, int i) {
    std::size_t k = (t + i) % texts.size();
    auto v = m->embed_text(texts[k]);
    if (!v || !test::near(*v, expected[k])) ++wrong;
  });
  EXPECT_EQ(wrong.load(), 0);
}

// Every operation at once, loads included: each takes the locks in the one order, so this ends.
TEST_F(ConcurrencyTest, EveryOperationAtOnceNeverDeadlocks) {
  fill_local();
  auto m = manager();
  ASSERT_TRUE(m->load_model("BAAI/bge-m3"));
  auto reference = *m->embed_text("hello world");
  std::atomic<int> failures{0};
  on_threads(30, [&](int t, int i) {
    switch ((t + i) % 6) {
      case 0: if (!m->load_model(i % 2 ? "" : "BAAI/bge-m3")) ++failures; break;
      case 1: { auto v = m->embed_text("hello world"); if (!v || !test::near(*v, reference)) ++failures; } break;
      case 2: if (m->model_dimension() != 32) ++failures; break;
      case 3: if (m->get_device_type() != "CPU") ++failures; break;
      case 4: m->set_mirror(std::nullopt); break;
      case 5: if (!m->is_model_loaded()) ++failures; break;
    }
  });
  EXPECT_EQ(failures.load(), 0);
}

// While a load waits on the hub it holds the model lock only: the width and the mirror stay
// available, embedding and the loaded state wait for the load.
TEST_F(ConcurrencyTest, ALoadInProgressBlocksOnlyTheModelHalf) {
  std::filesystem::path repo = tmp / "hub" / "BAAI/bge-small-zh-v1.5";
  place(repo / "onnx", "model.onnx", "model.onnx");
  place(repo, "tokenizer.json", "tokenizer.json");
  test::FakeHub hub(tmp / "hub");
  auto m = manager();
  m->set_mirror(hub.endpoint());
  hub.hold();
  auto load = std::async(std::launch::async, [&] { return m->load_model("BAAI/bge-small-zh-v1.5"); });
  hub.await_requests(1);

  within_deadline([&] {
    EXPECT_EQ(m->model_dimension(), 512u);
    m->set_mirror(hub.endpoint());
    EXPECT_EQ(m->config().model_name, "BAAI/bge-m3");
  });
  auto loaded = std::async(std::launch::async, [&] { return m->is_model_loaded(); });
  auto embedded = std::async(std::launch::async, [&] { return m->embed_text("hello world"); });
  EXPECT_EQ(loaded.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(embedded.wait_for(0ms), std::future_status::timeout);

  hub.release();
  ASSERT_TRUE(load.get());
  EXPECT_TRUE(loaded.get());
  auto v = embedded.get();
  ASSERT_TRUE(v) << v.error();  // it waited for the load instead of answering "Model not initialized"
  test::expect_near(*v, reference(1));
  EXPECT_EQ(m->config().model_name, "BAAI/bge-small-zh-v1.5");
}

// Loads that swap between two models while batches run: every answer comes whole from one model.
TEST_F(ConcurrencyTest, ABatchNeverMixesTwoModels) {
  const test::TinyModelOptions other{.hidden = 16, .layers = 1, .heads = 2, .intermediate = 32};
  auto use = [&](const test::TinyModelOptions& shape) {
    for (const char* f : {"model.onnx", "tokenizer.json"}) place(local, f, f, shape);
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back(std::string(static_cast<std::size_t>(i % 9), 'x') + " hello world");
  auto opts = options();
  opts.batch_size = 4;
  auto m = std::make_shared<EmbeddingManager>(opts);
  use(other);
  ASSERT_TRUE(m->load_model(""));
  auto small = *m->embed_texts(texts);
  use({});
  ASSERT_TRUE(m->load_model(""));
  auto big = *m->embed_texts(texts);

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, answers{0};
  within_deadline([&] {
    std::thread loader([&] {
      for (int i = 0; i < 20; ++i) {
        use(i % 2 ? test::TinyModelOptions{} : other);
        (void)m->load_model("");
      }
      done = true;
    });
    while (!done) {
      auto r = m->embed_texts(texts);
      if (!r) { ++mixed; continue; }
      ++answers;
      const auto& want = (*r)[0].size() == 16 ? small : big;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!test::near((*r)[i], want[i])) { ++mixed; break; }
      }
    }
    loader.join();
  });
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(answers.load(), 0);
}

}  // namespace
}  // namespace orbitane::kb
