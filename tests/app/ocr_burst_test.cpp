// A burst of OCR calls through the bridge of the assembled application, each for an image of its
// own, to a helper that reads back the path it was asked for: every call gets its own answer.
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "app/run.hpp"
#include "platform/platform.hpp"
#include "quiet_options.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "core/json.hpp"
#include "desktop/process_manager.hpp"
#include "platform/linux/process.hpp"
#include "support/bridge_client.hpp"

namespace orbitane::app {
namespace {
namespace fs = std::filesystem;

// The application as `orbitane --headless` assembles it, on the sim desktop but with real child
// processes, so its own manager starts the helper installed in its data folder.
class OcrBurst : public ::testing::Test {
 protected:
  void SetUp() override {
    RunOptions o = quiet_options(data_.path());
    o.platform = platform::sim_platform();
    o.platform->processes = platform::make_linux_processes();
    const fs::path helper =
        data_.path() / "com.korv.orbitane/Orbitane_Data/extensions/rapid-ocr-json/current/RapidOCR-json.exe";
    fs::create_directories(helper.parent_path());
    fs::copy_file(ORBITANE_FAKE_OCR_HELPER, helper);
    std::ofstream(helper.parent_path() / "fake-helper.json") << R"({"mode":"echo","delay_ms":2})";
    auto a = assemble(o);
    ASSERT_TRUE(a) << a.error();
    run_ = std::make_unique<test::RunningApp>(std::move(*a), on_run_event);
  }

  test::TempDir data_;
  fs::path root_ = data_.path() / "images";
  std::unique_ptr<test::RunningApp> run_;
};

TEST_F(OcrBurst, ConcurrentCallsEachGetTheirOwnAnswer) {
  auto& app = run_->app();
  fs::create_directories(root_);

  constexpr int kCalls = 24;
  std::vector<std::string> images;
  std::vector<test::RawConnection> conns;
  for (int i = 0; i < kCalls; ++i) {
    const fs::path image = root_ / ("shot-" + std::to_string(i) + ".png");
    std::ofstream(image) << "read by no one";
    images.push_back(fs::canonical(image).string());
    conns.emplace_back(run_->backend().port());
  }
  // Both commands, sent before any is answered.
  for (int i = 0; i < kCalls; ++i) {
    const char* command = i % 2 ? "perform_ocr_structured" : "perform_ocr";
    conns[i].send(test::call_request(command, to_compact(Json{{"imagePath", images[i]}}), run_->backend().token()));
  }
  for (int i = 0; i < kCalls; ++i) {
    auto r = conns[i].read_reply();
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
    const Json answer = Json::parse(r.body);
    if (i % 2) {
      EXPECT_EQ(answer["full_text"], images[i]) << i;
      ASSERT_EQ(answer["lines"].size(), 1u) << i;
      EXPECT_EQ(answer["lines"][0]["text"], images[i]) << i;
    } else {
      EXPECT_EQ(answer, images[i]) << i;
    }
  }
  EXPECT_EQ(app.state<desktop::ProcessManager>()->pending(), 0u);
}

}  // namespace
}  // namespace orbitane::app
