#include "kb/encoder.hpp"

#include <gtest/gtest.h>

#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include "model_fixture.hpp"

namespace orbitane::kb {
namespace {

using test::ModelFixture;
using test::TinyModelOptions;

// The graph run through ONNX Runtime, CLS-pooled and normalized, equals the numpy reference; the
// three model shapes (type ids declared or not, pooled output or not) share weights and agree.
TEST(Encoder, MatchesTheReferenceForEveryModelShape) {
  const std::vector<TinyModelOptions> shapes = {
      {}, {.token_type_ids = false}, {.pooled = true}, {.token_type_ids = false, .pooled = true}};
  for (const auto& shape : shapes) {
    auto enc = Encoder::from_bytes(test::read_file(test::tiny_model(shape) / "model.onnx"));
    ASSERT_TRUE(enc) << enc.error().text;
    EXPECT_EQ(enc->declared_width(), 32u);
    for (std::size_t i = 0; i < 3; ++i) {
      Encoding tokens{ModelFixture::reference_ids(i), {}};
      tokens.type_ids.assign(tokens.ids.size(), 0);
      auto v = enc->encode(tokens);
      ASSERT_TRUE(v) << v.error();
      test::expect_near(*v, ModelFixture::reference(i, shape));
    }
  }
}

TEST(Encoder, RefusesUnusableModels) {
  auto empty = Encoder::from_bytes("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "the model file is empty");
  EXPECT_TRUE(empty.error().damaged_files);
  std::string model = test::read_file(test::tiny_model() / "model.onnx");
  for (std::string bad : {std::string("this is not a model"), model.substr(0, model.size() / 2)}) {
    auto refused = Encoder::from_bytes(bad);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().text.empty());
    EXPECT_TRUE(refused.error().damaged_files) << refused.error().text;
  }
}

TEST(Encoder, ReportsARunFailureAsAnError) {
  auto enc = Encoder::from_bytes(test::read_file(test::tiny_model() / "model.onnx"));
  ASSERT_TRUE(enc) << enc.error().text;
  Encoding out_of_vocabulary{{2, 100000, 3}, {0, 0, 0}};
  auto v = enc->encode(out_of_vocabulary);
  EXPECT_FALSE(v);
  // The session stays usable afterwards.
  Encoding fine{ModelFixture::reference_ids(1), {0, 0, 0, 0}};
  auto ok = enc->encode(fine);
  ASSERT_TRUE(ok) << ok.error();
  test::expect_near(*ok, ModelFixture::reference(1));
}

// Loading and running a model leaves nothing in the user's home: the runtime writes a device id
// and an event store under the cache folder when its environment is made, unless told not to. The
// child is started with the runtime's switch turned back on, so it passes only if the program
// turns it off itself.
TEST(Encoder, LeavesNothingInTheUsersHome) {
  test::TempDir home;
  auto child = test::spawn("/proc/self/exe", {"--gtest_filter=Encoder.MatchesTheReferenceForEveryModelShape"},
                           {.env = {{"HOME", home.path().string()},
                                    {"XDG_CACHE_HOME", (home / ".cache").string()},
                                    {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                                    {"XDG_CONFIG_HOME", (home / ".config").string()},
                                    {"ORT_DISABLE_TELEMETRY", "0"}}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ((*child)->wait().value_or(-1), 0);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace orbitane::kb
