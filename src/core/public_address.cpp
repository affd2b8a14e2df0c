/*
 * Decides whether an address is public by testing it against reserved ranges, and turns socket
 * addresses into text. A socket address is unpacked by family first; an IPv6 address that carries
 * an IPv4 one is judged by that inner address, so IPv4 verdicts all come from one table. An IPv4
 * or IPv6 address that no range claims counts as public.
 */
#include "core/public_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

namespace orbitane {
namespace {

struct Block {
  std::uint32_t base;
  int bits;
};

// Bases are in host byte order, like the addresses compared with them. One match refuses, so the
// order of entries does not matter.
constexpr Block kIpv4Blocked[] = {
    {0x00000000, 8},   // "this network"
    {0x0a000000, 8},   // private
    {0x64400000, 10},  // shared address space (carrier NAT)
    {0x7f000000, 8},   // loopback
    {0xa9fe0000, 16},  // link-local
    {0xac100000, 12},  // private
    {0xc0000000, 24},  // protocol assignments
    {0xc0000200, 24},  // documentation
    {0xc0a80000, 16},  // private
    {0xc6120000, 15},  // benchmarking
    {0xc6336400, 24},  // documentation
    {0xcb007100, 24},  // documentation
    {0xe0000000, 4},   // multicast
    {0xf0000000, 4},   // reserved, broadcast
};

std::uint32_t v4_at(const std::array<std::uint8_t, 16>& a, int at) {
  // Bytes are widened to unsigned before shifting: a first byte of 0x80 or more, shifted by 24,
  // would not fit a signed int. Bytes c0 a8 01 02 give 0xc0a80102.
  return (std::uint32_t{a[at]} << 24) | (std::uint32_t{a[at + 1]} << 16) | (std::uint32_t{a[at + 2]} << 8) | a[at + 3];
}

// The range is half-open: byte `to` is not tested.
bool zeros(const std::array<std::uint8_t, 16>& a, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

}  // namespace

bool is_public_ipv4(std::uint32_t address) {
  for (const Block& b : kIpv4Blocked) {
    const std::uint32_t mask = b.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - b.bits);
    if ((address & mask) == (b.base & mask)) return false;
  }
  return true;
}

bool is_public_ipv6(const std::array<std::uint8_t, 16>& a) {
  if (zeros(a, 0, 16)) return false;                  // ::
  if (zeros(a, 0, 15) && a[15] == 1) return false;    // loopback
  if (zeros(a, 0, 10) && a[10] == 0xff && a[11] == 0xff) return is_public_ipv4(v4_at(a, 12));  // mapped
  if (zeros(a, 0, 12)) return is_public_ipv4(v4_at(a, 12));  // compatible
  if (zeros(a, 0, 8) && a[8] == 0xff && a[9] == 0xff && a[10] == 0 && a[11] == 0)
    return is_public_ipv4(v4_at(a, 12));  // translated
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && zeros(a, 4, 12))
    return is_public_ipv4(v4_at(a, 12));                                   // NAT64
  if (a[0] == 0x20 && a[1] == 0x02) return is_public_ipv4(v4_at(a, 2));  // 6to4
  if ((a[0] & 0xfe) == 0xfc) return false;                               // unique local fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;               // link-local fe80::/10
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;               // site-local fec0::/10
  if (a[0] == 0xff) return false;                                        // multicast
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // documentation
  if (a[0] == 0x01 && a[1] == 0x00 && zeros(a, 2, 8)) return false;               // discard-only
  return true;
}

bool is_public_socket_address(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    // Copied rather than read through a cast pointer; the caller's storage must hold the full
    // structure for its family.
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return is_public_ipv4(ntohl(in.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), in6.sin6_addr.s6_addr, 16);
    return is_public_ipv6(a);
  }
  return false;
}

// Gives "?" for null, another family or a failed conversion.
std::string socket_address_text(const sockaddr* address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address && address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    if (inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf)) return buf;
  } else if (address && address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    if (inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf)) return buf;
  }
  return "?";
}

}  // namespace orbitane
