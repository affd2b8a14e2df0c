/*
 * Checks which socket addresses count as public, using a table of numeric texts turned into
 * sockaddr_storage by one helper. The table leans on range edges and on IPv6 forms that carry an
 * IPv4 address.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/public_address.hpp"

namespace orbitane {
namespace {

// The socket address of a numeric IPv4 or IPv6 text.
sockaddr_storage address(const std::string& text) {
  sockaddr_storage s{};
  if (text.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
  }
  return s;
}

TEST(PublicAddress, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", false},        {"127.255.0.9", false},      {"0.0.0.0", false},
      {"0.1.2.3", false},          {"10.0.0.1", false},         {"100.64.0.1", false},
      {"100.127.255.255", false},  {"169.254.169.254", false},  {"172.16.0.1", false},
      {"172.31.255.255", false},   {"192.168.0.1", false},      {"224.0.0.1", false},
      {"255.255.255.255", false},  {"::", false},               {"::1", false},
      {"::ffff:127.0.0.1", false}, {"::127.0.0.1", false},      {"::ffff:0:127.0.0.1", false},
      {"64:ff9b::7f00:1", false},  {"2002:7f00:1::", false},    {"::ffff:10.1.1.1", false},
      {"fc00::1", false},          {"fdff::1", false},          {"fe80::1", false},
      {"febf::1", false},          {"ff02::1", false},          {"8.8.8.8", true},
      {"100.63.255.255", true},    {"100.128.0.0", true},       {"172.15.0.1", true},
      {"172.32.0.1", true},        {"1.1.1.1", true},           {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},    {"2002:808:808::", true},
  };
  for (const auto& [text, want] : cases) {
    auto s = address(text);
    EXPECT_EQ(is_public_socket_address(reinterpret_cast<const sockaddr*>(&s)), want) << text;
  }
  // A family that is neither IPv4 nor IPv6 must be refused, not read as if it held an IP address.
  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  EXPECT_FALSE(is_public_socket_address(reinterpret_cast<const sockaddr*>(&unix_family)));
  // The text form keeps the mapped prefix and does not shorten it to plain IPv4.
  auto mapped = address("::ffff:127.0.0.1");
  EXPECT_EQ(socket_address_text(reinterpret_cast<const sockaddr*>(&mapped)), "::ffff:127.0.0.1");
}

}  // namespace
}  // namespace orbitane
