// The window attributes' contract (platform/window_attributes.hpp), held by this desktop's (which
// has none) and by the recording one told to refuse alike: a refused attribute is an error that
// names it, for any window handle and from any thread, never a crash or a silent success.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/linux/window_attributes.hpp"
#include "platform/sim/window_attributes.hpp"

namespace orbitane::platform {
namespace {

struct SimKind {
  std::shared_ptr<WindowAttributes> refusing() {
    auto a = std::make_shared<SimWindowAttributes>();
    a->set_failure("window attribute 20 is not supported by this desktop");
    return a;
  }
};

struct LinuxKind {
  std::shared_ptr<WindowAttributes> refusing() { return make_linux_window_attributes(); }
};

template <class Kind>
class WindowAttributesContract : public ::testing::Test {
 protected:
  Kind kind_;
};

using Kinds = ::testing::Types<SimKind, LinuxKind>;
TYPED_TEST_SUITE(WindowAttributesContract, Kinds);

TYPED_TEST(WindowAttributesContract, ARefusedAttributeIsAnErrorNamingIt) {
  auto attrs = this->kind_.refusing();
  std::vector<std::thread> threads;
  for (std::uint64_t handle : {std::uint64_t{0}, std::uint64_t{0x3a00007}, ~std::uint64_t{0}}) {
    threads.emplace_back([&, handle] {
      auto st = attrs->set_attribute(handle, 20, 1);
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().find("20"), std::string::npos) << st.error();
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace orbitane::platform
