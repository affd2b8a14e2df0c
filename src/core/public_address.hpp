#pragma once
// Whether a socket address is one a download chosen by a model or a page may connect to: not this
// machine, the local network, link-local, unique-local, multicast or otherwise reserved, with the
// IPv4 forms embedded in IPv6 (mapped, compatible, translated, NAT64, 6to4) judged as IPv4.
#include <array>
#include <cstdint>
#include <string>

struct sockaddr;

namespace orbitane {

bool is_public_ipv4(std::uint32_t address);  // host byte order
bool is_public_ipv6(const std::array<std::uint8_t, 16>& address);
// AF_INET and AF_INET6 only; any other family is not public.
bool is_public_socket_address(const sockaddr* address);
// The numeric text of an AF_INET or AF_INET6 address ("127.0.0.1", "::ffff:127.0.0.1").
std::string socket_address_text(const sockaddr* address);

}  // namespace orbitane
