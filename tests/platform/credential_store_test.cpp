// The credential store on a real keyring: a private session bus with its own keyring daemon
// (never the caller's), and the memory store where no keyring runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/linux/credential_store.hpp"
#include "platform/sim/credential_store.hpp"
#include "support/desktop_session.hpp"

namespace orbitane::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::unique_ptr<test::DesktopSession> session_with_bus() {
  auto s = test::DesktopSession::start(test::DesktopSession::bus_only());
  EXPECT_TRUE(s) << s.error();
  return s ? std::move(*s) : nullptr;
}

// Every operation, on any store: missing entries, replacing, bytes kept whole, listing by prefix.
void exercise(CredentialStore& store, const std::string& prefix) {
  const std::string a = prefix + "token_access_u1", b = prefix + "token_access_u2", c = prefix + "proxy_key_u1";
  auto missing = store.get(a);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(store.set(a, "first"));
  ASSERT_TRUE(store.set(a, "second"));
  const std::string odd = "quote' \"; DROP TABLE x; --\0after \xe4\xbd\xa0\xe5\xa5\xbd"s;
  ASSERT_TRUE(store.set(b, odd));
  ASSERT_TRUE(store.set(c, ""));
  EXPECT_EQ(store.get(a).value(), std::optional<std::string>("second"));
  EXPECT_EQ(store.get(b).value(), std::optional<std::string>(odd));
  EXPECT_EQ(store.get(c).value(), std::optional<std::string>(""));
  EXPECT_EQ(store.names(prefix + "token_access_").value(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(store.remove(a).value(), true);
  EXPECT_EQ(store.remove(a).value(), false);
  EXPECT_FALSE(store.get(a).value());
  EXPECT_EQ(store.names(prefix + "token_access_").value(), (std::vector<std::string>{b}));
}

TEST(CredentialStore, MemoryStoreKeepsEntriesAndFailsWhenTold) {
  auto store = make_sim_credential_store();
  exercise(*store, "orbitane_");
  EXPECT_FALSE(store->persistent());
  store->set_failure("set", "locked");
  EXPECT_EQ(store->set("orbitane_x", "v").error(), "locked");
  // The log of calls never holds a secret.
  for (const auto& call : store->calls()) EXPECT_EQ(call.find("second"), std::string::npos) << call;
}

TEST(CredentialStore, KeyringHoldsTheEntriesAcrossStores) {
  auto session = session_with_bus();
  ASSERT_TRUE(session);
  SpawnOptions so;
  so.pipe_stdin = true;
  // The keyring unlocked with a password on its input, as a desktop login does.
  auto daemon = session->spawn("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"}, so);
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_EQ(::write((*daemon)->stdin_fd(), "test-password", 13), 13);
  (*daemon)->close_stdin();
  session->export_environment();
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!keyring_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(keyring_running());

  auto store = make_linux_credential_store();
  EXPECT_TRUE(store->persistent());
  exercise(*store, "orbitane_test_");
  // Another store (as after a restart) reads what the first one wrote.
  auto again = make_keyring_credential_store();
  EXPECT_EQ(again->get("orbitane_test_proxy_key_u1").value(), std::optional<std::string>(""));
  // Names D-Bus cannot carry are refused, never sent.
  EXPECT_FALSE(again->set("bad\0name"s, "v"));
  EXPECT_FALSE(again->get("\xff\xfe"));
  (void)(*daemon)->terminate_group();
  (void)(*daemon)->wait();
}

TEST(CredentialStore, WithoutAKeyringTheEntriesStayInMemory) {
  auto session = session_with_bus();
  ASSERT_TRUE(session);
  session->export_environment();
  // A bus runs, but nothing owns the Secret Service on it (and nothing is started for it).
  EXPECT_FALSE(keyring_running());
  auto store = make_linux_credential_store();
  exercise(*store, "orbitane_");
  EXPECT_FALSE(store->persistent());
  EXPECT_FALSE(keyring_running());
}

}  // namespace
}  // namespace orbitane::platform
