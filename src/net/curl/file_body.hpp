#pragma once

#include <cstddef>
#include <cstdint>

#include "net/http.hpp"

namespace kiv::net::curl {

// A file body and how much of it has gone out in this exchange.
struct FileBodyReader {
  FileBody body;
  std::uint64_t sent = 0;
};

// libcurl's read callback for the FileBodyReader at `user`.
size_t onReadFile(char* buffer, size_t size, size_t count, void* user);

}  // namespace kiv::net::curl
