/*
 * Checks the shared state behind the model provider commands and the preloading of the official
 * model list. An update stores the providers and the active id under separate locks and then
 * announces both in one event; reading returns the same pair. RecordingEmitter collects the events
 * as text, and poison makes a lock unusable to test the failure paths. The preload tests fetch
 * from a local server and compare the printed lines and the cache.
 */
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/guarded.hpp"
#include "engines/engine_settings.hpp"
#include "engines/model_providers.hpp"
#include "engines/official_models.hpp"
#include "support/fault_server.hpp"

namespace orbitane::engines {
namespace {
using test::FaultServer;

// Both kinds of event end in one list as compact text, so comparisons also cover the order of
// keys. The mutex is needed because the concurrency test emits from eight threads at once.
class RecordingEmitter : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) override { add(event, to_compact(payload)); }
  void emit_ordered(std::string_view event, const OrderedJson& payload) override { add(event, to_compact(payload)); }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  void add(std::string_view e, std::string text) {
    std::lock_guard lock(m_);
    events_.emplace_back(std::string(e), std::move(text));
  }
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Leaves the lock in its failed state by throwing while it is held; later commands that take this
// lock then return an error.
template <class T>
void poison(Guarded<T>& g) {
  try {
    // The guard needs a name to live until the throw. An unnamed temporary would be released at
    // the end of this statement, and nothing would be poisoned.
    auto held = g.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(ModelProviders, InitialValuesUpdatesAndTheEvent) {
  ModelProvidersState state;
  RecordingEmitter events;
  EXPECT_EQ(to_compact(*plugin_model_get_providers(state)), R"({"providers":{},"activeProviderId":""})");

  const Json list = Json::parse(R"([{"id":"p1","baseUrl":"https://x/v1","models":["a","b"]},{"id":"local"}])");
  EXPECT_EQ(plugin_model_update_providers(state, events, list, "p1"), Json(nullptr));
  EXPECT_EQ(to_compact(*plugin_model_get_providers(state)),
            R"({"providers":)" + to_compact(list) + R"(,"activeProviderId":"p1"})");

  // null is a value like any other.
  EXPECT_EQ(plugin_model_update_providers(state, events, nullptr, ""), Json(nullptr));
  EXPECT_EQ(to_compact(*plugin_model_get_providers(state)), R"({"providers":null,"activeProviderId":""})");

  auto seen = events.events();
  // Reading emits nothing: three reads and two updates leave two events.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "model-providers-changed");
  EXPECT_EQ(seen[0].second, R"({"providers":)" + to_compact(list) + R"(,"activeProviderId":"p1"})");
  EXPECT_EQ(seen[1].second, R"({"providers":null,"activeProviderId":""})");
}

TEST(ModelProviders, AnUnusableLockFailsTheCommands) {
  ModelProvidersState state;
  RecordingEmitter events;
  poison(state.active_provider_id);
  // Only the active id is unusable, yet the whole read fails; no half-filled answer is returned.
  EXPECT_EQ(plugin_model_get_providers(state), fail_text("poisoned lock: another task failed inside"));
  // The providers value is already replaced when the second lock fails; nothing is announced.
  EXPECT_EQ(plugin_model_update_providers(state, events, Json::array(), "x"), fail_text(std::string(lock_error_text)));
  EXPECT_EQ(**state.providers.lock(), Json::array());
  EXPECT_TRUE(events.events().empty());

  OfficialModelCache cache;
  // An empty cache is a normal answer, null, and differs from the error that a failed lock gives.
  EXPECT_EQ(plugin_model_get_cached_official(cache), Json(nullptr));
  poison(cache.models);
  EXPECT_EQ(plugin_model_get_cached_official(cache), fail_text(std::string(lock_error_text)));
}

TEST(ModelProviders, ConcurrentUpdatesLeaveOneWholeValueEach) {
  ModelProvidersState state;
  RecordingEmitter events;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each value is unique, for example thread 3 at step 5 writes 3005. Which one is last
        // depends on scheduling, so the end of the test checks only that a whole number is there.
        ASSERT_TRUE(plugin_model_update_providers(state, events, Json{{"n", t * 1000 + i}}, std::to_string(t)));
        ASSERT_TRUE(plugin_model_get_providers(state));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto last = plugin_model_get_providers(state);
  ASSERT_TRUE(last);
  EXPECT_TRUE((*last)["providers"]["n"].is_number());
  // 8 threads with 200 updates each: every update is announced once and none is merged or lost.
  EXPECT_EQ(events.events().size(), 1600u);
}

OfficialModelsSettings at(const std::string& url) {
  OfficialModelsSettings s;
  s.official_models_endpoint = url;
  return s;
}

// Returns what the preload printed. The capture covers the whole call, so the closing line is
// included only because the preload finishes before it returns.
std::string preload(std::shared_ptr<OfficialModelCache> cache, const OfficialModelsSettings& s) {
  testing::internal::CaptureStdout();
  preload_official_models(std::move(cache), s);
  return testing::internal::GetCapturedStdout();
}

TEST(OfficialModels, PreloadFillsTheCacheFromTheEndpoint) {
  FaultServer server;
  const std::string doc = R"({"models":[{"id":"m-1","name":"模型"}],"version":3})";
  server.handle("/api/models/official", [&](const httplib::Request&, httplib::Response& res, int) {
    res.set_content(doc, "application/json");
  });
  auto cache = std::make_shared<OfficialModelCache>();
  std::string out = preload(cache, at(server.url("/api/models/official")));
  EXPECT_EQ(out, "[ModelManager] 开始预加载官方模型列表...\n[ModelManager] 官方模型预加载完成并已缓存！\n");
  EXPECT_EQ(plugin_model_get_cached_official(*cache), Json::parse(doc));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The list is requested without a User-Agent header, unlike model downloads, which send a
  // browser's.
  EXPECT_FALSE(seen[0].headers.contains("User-Agent"));
}

TEST(OfficialModels, FailuresLeaveTheCacheEmpty) {
  FaultServer server;
  server.handle("/gone", [](const httplib::Request&, httplib::Response& res, int) {
    res.status = 404;
    // The body is valid JSON on purpose: if the status were not checked first, this document would
    // reach the cache.
    res.set_content("{\"models\":[]}", "application/json");
  });
  server.handle("/html", [](const httplib::Request&, httplib::Response& res, int) {
    res.set_content("<html>maintenance</html>", "text/html");
  });
  const std::string start = "[ModelManager] 开始预加载官方模型列表...\n";
  auto cache = std::make_shared<OfficialModelCache>();

  EXPECT_EQ(preload(cache, at(server.url("/gone"))), start + "[ModelManager] 预加载官方模型失败，状态码: 404 Not Found\n");
  EXPECT_EQ(preload(cache, at(server.url("/html"))), start);  // not JSON: no failure line
  std::string refused = preload(cache, at("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/"));
  EXPECT_TRUE(refused.starts_with(start + "[ModelManager] 预加载官方模型网络请求失败: ")) << refused;
  FaultServer tls(FaultServer::Scheme::https);
  // The server's certificate is not accepted, so the request ends as a network failure, just like
  // the refused connection above.
  std::string untrusted = preload(cache, at(tls.url("/api/models/official")));
  EXPECT_TRUE(untrusted.starts_with(start + "[ModelManager] 预加载官方模型网络请求失败: ")) << untrusted;
  // One cache served all four failures, so a single check shows that none of them stored anything.
  EXPECT_EQ(plugin_model_get_cached_official(*cache), Json(nullptr));

  // No cache to fill: the document is dropped quietly.
  server.handle("/ok", [](const httplib::Request&, httplib::Response& res, int) { res.set_content("[]", "application/json"); });
  // Even the completion line is left out, although the document itself is valid.
  EXPECT_EQ(preload(nullptr, at(server.url("/ok"))), start);
}

}  // namespace
}  // namespace orbitane::engines
