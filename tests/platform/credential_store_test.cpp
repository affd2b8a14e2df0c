// The credential store's contract (platform/credential_store.hpp), held by the desktop keyring on a
// private session bus with its own keyring daemon (never the caller's) and by the memory store
// alike; then what is the keyring's own: entries across stores, the memory store where no keyring
// runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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

struct MemoryKind {
  static constexpr bool persistent = false;
  static void set_up() {}
  static void tear_down() {}
  static std::shared_ptr<CredentialStore> make() { return make_sim_credential_store(); }
};

// A keyring unlocked with a password on its input, as a desktop login does. One for the whole
// program: the bus library keeps the first session bus it reached for the life of the process.
struct KeyringKind {
  static constexpr bool persistent = true;
  inline static std::unique_ptr<test::DesktopSession> session;
  inline static std::unique_ptr<ChildProcess> daemon;
  static void set_up() {
    if (session) return;
    session = session_with_bus();
    ASSERT_TRUE(session);
    SpawnOptions so;
    so.pipe_stdin = true;
    auto d = session->spawn("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"}, so);
    ASSERT_TRUE(d) << d.error();
    daemon = std::move(*d);
    ASSERT_EQ(::write(daemon->stdin_fd(), "test-password", 13), 13);
    daemon->close_stdin();
    session->export_environment();
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!keyring_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(keyring_running());
  }
  static void tear_down() {}
  static std::shared_ptr<CredentialStore> make() { return make_keyring_credential_store(); }
};

template <class Kind>
class CredentialStoreContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Kind::set_up(); }
  static void TearDownTestSuite() { Kind::tear_down(); }
  void SetUp() override { store_ = Kind::make(); }
  // Entries of this case alone: the keyring outlives the case.
  std::string name(const std::string& rest) const {
    return "orbitane_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + rest;
  }
  std::shared_ptr<CredentialStore> store_;
};

using Kinds = ::testing::Types<MemoryKind, KeyringKind>;
TYPED_TEST_SUITE(CredentialStoreContract, Kinds);

// Missing entries, replacing, bytes kept whole (NUL and quotes too), the empty secret.
TYPED_TEST(CredentialStoreContract, EntriesAreKeptWholeAndReplaced) {
  auto& store = *this->store_;
  const std::string a = this->name("a"), b = this->name("b"), c = this->name("c");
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
  EXPECT_EQ(store.persistent(), TypeParam::persistent);
}

// remove answers whether there was an entry; names lists by prefix, sorted.
TYPED_TEST(CredentialStoreContract, RemoveAndNamesByPrefix) {
  auto& store = *this->store_;
  const std::string u2 = this->name("token_u2"), u1 = this->name("token_u1"), other = this->name("proxy_u1");
  for (const auto& n : {u2, u1, other}) ASSERT_TRUE(store.set(n, "v"));
  EXPECT_EQ(store.names(this->name("token_")).value(), (std::vector<std::string>{u1, u2}));
  EXPECT_EQ(store.names(this->name("none_")).value(), std::vector<std::string>{});
  EXPECT_EQ(store.remove(u1).value(), true);
  EXPECT_EQ(store.remove(u1).value(), false);
  EXPECT_FALSE(store.get(u1).value());
  EXPECT_EQ(store.names(this->name("token_")).value(), (std::vector<std::string>{u2}));
  for (const auto& n : {u2, other}) EXPECT_EQ(store.remove(n).value(), true);
}

// A name is a non-empty UTF-8 text without NUL: any other is refused by every call, never stored.
TYPED_TEST(CredentialStoreContract, NamesThatAreNoTextAreRefused) {
  auto& store = *this->store_;
  for (const std::string& bad : {""s, this->name("bad\0name"s), this->name("\xff\xfe")}) {
    EXPECT_FALSE(store.set(bad, "v"));
    EXPECT_FALSE(store.get(bad));
    EXPECT_FALSE(store.remove(bad));
  }
  EXPECT_EQ(store.names(this->name("bad")).value(), std::vector<std::string>{});
}

TEST(CredentialStore, MemoryStoreFailsWhenToldAndNeverLogsASecret) {
  auto store = make_sim_credential_store();
  ASSERT_TRUE(store->set("orbitane_a", "second"));
  store->set_failure("set", "locked");
  EXPECT_EQ(store->set("orbitane_x", "v").error(), "locked");
  for (const auto& call : store->calls()) EXPECT_EQ(call.find("second"), std::string::npos) << call;
}

class Keyring : public CredentialStoreContract<KeyringKind> {};

// Another store (as after a restart) reads what the first one wrote; the store the program takes
// is the keyring when one runs.
TEST_F(Keyring, HoldsTheEntriesAcrossStores) {
  auto first = make_linux_credential_store();
  EXPECT_TRUE(first->persistent());
  const std::string n = name("kept");
  ASSERT_TRUE(first->set(n, ""));
  // Prepared on another thread while its first use runs, as at the program's start.
  auto again = make_linux_credential_store();
  std::thread warm([&] { again->prepare(); });
  EXPECT_EQ(again->get(n).value(), std::optional<std::string>(""));
  warm.join();
  EXPECT_EQ(again->remove(n).value(), true);
}

// Reads from several threads at once, as the page's start asks, beside writes of one entry: each
// read gives a value that entry held, a missing entry reads as missing.
TEST_F(Keyring, ReadsRunTogetherBesideWrites) {
  const std::string fixed = name("fixed"), moving = name("moving"), absent = name("absent");
  ASSERT_TRUE(store_->set(fixed, "kept"));
  ASSERT_TRUE(store_->set(moving, "v0"));
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto a = store_->get(fixed);
        auto b = store_->get(moving);
        auto c = store_->get(absent);
        bool ok = a && *a == std::optional<std::string>("kept") && b && *b && b->value().starts_with("v") && c && !*c;
        if (!ok) ++bad;
      }
    });
  }
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(store_->set(moving, "v" + std::to_string(i)));
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(store_->get(moving).value(), std::optional<std::string>("v10"));
  for (const auto& n : {fixed, moving}) EXPECT_EQ(store_->remove(n).value(), true);
}

TEST(CredentialStore, WithoutAKeyringTheEntriesStayInMemory) {
  auto session = session_with_bus();
  ASSERT_TRUE(session);
  session->export_environment();
  // A bus runs, but nothing owns the Secret Service on it (and nothing is started for it).
  EXPECT_FALSE(keyring_running());
  auto store = make_linux_credential_store();
  store->prepare();
  ASSERT_TRUE(store->set("orbitane_a", "v"));
  EXPECT_EQ(store->get("orbitane_a").value(), std::optional<std::string>("v"));
  EXPECT_EQ(store->names("orbitane_").value(), std::vector<std::string>{"orbitane_a"});
  EXPECT_FALSE(store->persistent());
  EXPECT_FALSE(keyring_running());
}

}  // namespace
}  // namespace orbitane::platform
