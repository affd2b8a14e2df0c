#pragma once
// A plain TCP connection to a loopback port, for tests that write raw requests.
namespace orbitane::test {

// A connected socket to 127.0.0.1:port, or -1. The caller closes it.
int connect_loopback(int port);

}  // namespace orbitane::test
