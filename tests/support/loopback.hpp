#pragma once
// A plain TCP connection to a loopback port, for tests that write raw requests.
namespace orbitane::test {

// A connected socket to 127.0.0.1:port, or -1. The caller closes it.
int connect_loopback(int port);
// The same to [::1]:port.
int connect_loopback6(int port);
// Tries to listen on [::1]:port (IPv6 only) as another local program would: 0 when that worked
// (the socket is closed again), else the errno of the failed bind.
int squat_loopback6(int port);

}  // namespace orbitane::test
