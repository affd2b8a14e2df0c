/*
 * Runs the user state commands against one store and one recording emitter, then compares the
 * whole list of announcements at the end, so a missing, extra or misplaced event fails the test.
 */
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sessions/commands.hpp"

namespace orbitane {
namespace {
using namespace sessions;

// Copies each event under the mutex, so emit may be called from several threads. The test reads
// the list without the lock, after its calls have returned.
class RecordingEmitter : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::string(event), payload);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

TEST(UserState, UpdateReplacesClearEmptiesAndEachAnnouncesIt) {
  UserInfoState state;
  RecordingEmitter events;
  EXPECT_EQ(*plugin_user_get_state(state), nullptr);

  const Json first = {{"name", "Ada"}, {"plan", "pro"}};
  EXPECT_EQ(*plugin_user_update_state(state, events, first), nullptr);
  EXPECT_EQ(*plugin_user_get_state(state), first);

  const Json second = {{"name", "Bob"}};
  ASSERT_TRUE(plugin_user_update_state(state, events, second));
  EXPECT_EQ(*plugin_user_get_state(state), second);  // no merge: "plan" is gone

  EXPECT_EQ(*plugin_user_clear_state(state, events), nullptr);
  EXPECT_EQ(*plugin_user_get_state(state), nullptr);
  ASSERT_TRUE(plugin_user_clear_state(state, events));  // announced again on an empty store

  // A null update empties the store as a clear does, but is announced as a refresh, not as a
  // logout.
  ASSERT_TRUE(plugin_user_update_state(state, events, nullptr));
  EXPECT_EQ(*plugin_user_get_state(state), nullptr);

  const std::vector<std::pair<std::string, Json>> expected = {
      {"user-data-refreshed", first},  {"user-data-refreshed", second}, {"user-logged-out", nullptr},
      {"user-logged-out", nullptr},    {"user-data-refreshed", nullptr},
  };
  EXPECT_EQ(events.events, expected);
}

}  // namespace
}  // namespace orbitane
