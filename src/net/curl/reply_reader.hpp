#pragma once

#include <cstddef>

namespace kiv::net::curl {

// libcurl's header and write callbacks: they fill the Transfer (`user`) with
// the reply's status line, headers and body, within its size bound.
size_t onHeader(char* data, size_t size, size_t count, void* user);
size_t onBody(char* data, size_t size, size_t count, void* user);

}  // namespace kiv::net::curl
