// The credential plug-in through the real bridge, on the in-memory store of the sim platform.
#include <gtest/gtest.h>

#include "platform/sim/credential_store.hpp"
#include "plugin_fixture.hpp"

namespace orbitane::app {
namespace {

class Credentials : public PluginTest {
 protected:
  platform::SimCredentialStore& store() {
    return static_cast<platform::SimCredentialStore&>(*app().state<platform::Platform>()->credentials);
  }
};

TEST_F(Credentials, EntriesAreSetReadAndRemovedByName) {
  const std::string name = "orbitane_proxy_api_key_u1";
  EXPECT_EQ(value("plugin:credentials|get", {{"name", name}}), nullptr);
  EXPECT_EQ(value("plugin:credentials|set", {{"name", name}, {"value", "ob-sk-first"}}), nullptr);
  EXPECT_EQ(value("plugin:credentials|set", {{"name", name}, {"value", "ob-sk-second"}}, "workbench-1"), nullptr);
  // Entries belong to the user, not to a window: every page of the application reads them.
  EXPECT_EQ(value("plugin:credentials|get", {{"name", name}}, "tray"), "ob-sk-second");
  const std::string odd = "it's \"x\"; DROP TABLE t; --\t\xe4\xbd\xa0";
  EXPECT_EQ(value("plugin:credentials|set", {{"name", "orbitane_odd"}, {"value", odd}}), nullptr);
  EXPECT_EQ(value("plugin:credentials|get", {{"name", "orbitane_odd"}}), odd);
  EXPECT_EQ(value("plugin:credentials|delete", {{"name", name}}), true);
  EXPECT_EQ(value("plugin:credentials|delete", {{"name", name}}), false);
  EXPECT_EQ(value("plugin:credentials|get", {{"name", name}}), nullptr);
}

TEST_F(Credentials, BadNamesAndValuesAndStoreFailuresAreRefused) {
  const std::string bad = "error: invalid credential name: 1 to 256 characters of text without control characters";
  for (const std::string& name : {std::string(), std::string(257, 'a'), std::string("a\nb"), std::string("a\x7f")}) {
    EXPECT_EQ(value("plugin:credentials|get", {{"name", name}}), bad);
    EXPECT_EQ(value("plugin:credentials|set", {{"name", name}, {"value", "v"}}), bad);
    EXPECT_EQ(value("plugin:credentials|delete", {{"name", name}}), bad);
  }
  // Texts holding NUL never reach the store: the decoding of the call refuses them.
  EXPECT_TRUE(value("plugin:credentials|get", {{"name", std::string("a\0b", 3)}}).get<std::string>().starts_with("error: invalid args"));
  EXPECT_EQ(value("plugin:credentials|set", {{"name", "n"}, {"value", std::string(65537, 'k')}}),
            "error: credential too large: at most 65536 bytes");
  EXPECT_EQ(value("plugin:credentials|set", {{"name", "n"}, {"value", std::string(65536, 'k')}}), nullptr);
  EXPECT_EQ(value("plugin:credentials|set", {{"name", "n"}}).get<std::string>().substr(0, 6), "error:");
  store().set_failure("set", "keyring: cannot write an entry: locked");
  EXPECT_EQ(value("plugin:credentials|set", {{"name", "n"}, {"value", "secret-value"}}),
            "error: keyring: cannot write an entry: locked");
  // The store was asked, and the value never reached its log.
  for (const auto& c : store().calls()) EXPECT_EQ(c.find("secret-value"), std::string::npos) << c;
}

// Names by prefix, sorted, as the sign-in looks for a user's token entries.
TEST_F(Credentials, NamesAreListedByPrefix) {
  for (const char* n : {"orbitane_token_access_u2", "orbitane_token_access_u1", "orbitane_token_refresh_u1", "other"}) {
    ASSERT_EQ(value("plugin:credentials|set", {{"name", n}, {"value", "v"}}), nullptr);
  }
  EXPECT_EQ(value("plugin:credentials|names", {{"prefix", "orbitane_token_access_"}}),
            Json::array({"orbitane_token_access_u1", "orbitane_token_access_u2"}));
  EXPECT_EQ(value("plugin:credentials|names", {{"prefix", "none_"}}), Json::array());
  EXPECT_EQ(value("plugin:credentials|names", {{"prefix", "a\x01"}}),
            "error: invalid credential name: 1 to 256 characters of text without control characters");
}

}  // namespace
}  // namespace orbitane::app
