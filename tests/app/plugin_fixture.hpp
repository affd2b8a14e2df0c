#pragma once
// The assembled application for the plug-in tests: the sim platform but the machine's own child
// processes, calls made as the page of any window, raw byte calls, and the folder "$TEMP" stands
// for.
#include <filesystem>
#include <string>

#include "assembled_app.hpp"
#include "context/authority.hpp"
#include "platform/linux/process.hpp"
#include "platform/platform.hpp"
#include "support/bridge_client.hpp"

namespace orbitane::app {

inline std::string percent_encoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Reply {
  int status = -1;
  std::string body;
  std::string type;
  Json json() const { return Json::parse(body); }
};

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunOptions o = quiet_options(data_.path());
    auto p = platform::sim_platform();
    p->processes = platform::make_linux_processes();
    o.platform = p;
    auto a = assemble(o);
    ASSERT_TRUE(a) << a.error();
    run_ = std::make_unique<test::RunningApp>(std::move(*a), on_run_event);
  }

  Reply call(const std::string& command, const Json& args, const std::string& window = "main") {
    auto r = run_->call(command, to_compact(args), window);
    if (!r) return {};
    return {r->status, r->body, r->get_header_value("Content-Type")};
  }
  // The answer, or "error: " and the text.
  Json value(const std::string& command, const Json& args, const std::string& window = "main") {
    Reply r = call(command, args, window);
    if (r.status != 200) return "error: " + r.body;
    if (r.type.starts_with("application/octet-stream")) return Json("bytes: " + r.body);
    return r.json();
  }
  // A call whose body is raw bytes, the other arguments in the header.
  Reply bytes_call(const std::string& command, const std::string& bytes, const Json& args, const std::string& window = "main") {
    auto c = run_->client(false);
    httplib::Headers h{{"Authorization", "Bearer " + run_->window_token(window)},
                       {"X-Orbitane-Args", percent_encoded(to_compact(args))}};
    auto r = c->Post(("/ipc/" + command).c_str(), h, bytes, "application/octet-stream");
    if (!r) return {};
    return {r->status, r->body, r->get_header_value("Content-Type")};
  }
  std::filesystem::path temp_var() const { return run_->app().state<context::Authority>()->path_vars().temp; }
  shell::App& app() { return run_->app(); }

  test::TempDir data_;
  std::unique_ptr<test::RunningApp> run_;
};

}  // namespace orbitane::app
