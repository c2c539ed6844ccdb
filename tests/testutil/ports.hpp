#pragma once

#include <cstddef>

namespace kiv::testing {

// Whether something accepts TCP connections at `address` (IPv4, loopback in
// the tests) and `port` now; waits at most a second for the answer.
bool portOpen(const char* address, int port);

// A TCP socket listening at `address` (IPv4) and `port` (0: any free one),
// its address reusable at once; -1 when it cannot listen there. `bound` gets
// the port it listens on.
int listenTcp(const char* address, int port, int& bound);

// A TCP connection to 127.0.0.1:`port`, or -1.
int connectToLoopback(int port);

// Sends all `size` bytes, without SIGPIPE; false once the peer is gone.
bool sendAll(int fd, const char* data, std::size_t size);

}  // namespace kiv::testing
