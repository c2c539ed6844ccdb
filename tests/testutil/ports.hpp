#pragma once

namespace kiv::testing {

// Whether something accepts TCP connections at `address` (IPv4, loopback in
// the tests) and `port` now; waits at most a second for the answer.
bool portOpen(const char* address, int port);

}  // namespace kiv::testing
