#pragma once
// A test fixture holding the application as `orbitane --headless` assembles it, on the sim
// platform, with its data folder in a temporary folder, running.
#include <memory>

#include <gtest/gtest.h>

#include "app/run.hpp"
#include "core/json.hpp"
#include "quiet_options.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::app {

class AssembledAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunOptions o = quiet_options(data_.path());
    o.platform = platform::sim_platform();
    platform_ = o.platform;
    auto a = assemble(o);
    ASSERT_TRUE(a) << a.error();
    run_ = std::make_unique<test::RunningApp>(std::move(*a), on_run_event);
  }

  // The answer's JSON, or the error text as a JSON string with "error:" before it.
  Json call(const std::string& command, const Json& args) {
    auto r = run_->call(command, to_compact(args));
    if (!r) return "error: no answer";
    if (r->status != 200) return "error: " + r->body;
    return Json::parse(r->body);
  }
  // The answer's text as the page reads it (keys in the order written), or "error: " and the text.
  std::string wire(const std::string& command, const Json& args) {
    auto r = run_->call(command, to_compact(args));
    if (!r) return "error: no answer";
    if (r->status != 200) return "error: " + r->body;
    return r->body;
  }

  test::TempDir data_;
  std::shared_ptr<platform::Platform> platform_;
  std::unique_ptr<test::RunningApp> run_;
};

}  // namespace orbitane::app
