#include "net/curl/file_body.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kiv::net::curl {

// Exactly the body's length, from its start: a file that ends sooner stops
// the exchange rather than send less than was announced.
size_t onReadFile(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<FileBodyReader*>(user);
  const std::uint64_t left = reader->body.length - reader->sent;
  if (left == 0) return 0;
  const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(left, size * count));
  ssize_t n = -1;
  do {
    n = ::pread(reader->body.fd, buffer, wanted, static_cast<off_t>(reader->sent));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return CURL_READFUNC_ABORT;
  reader->sent += static_cast<std::uint64_t>(n);
  return static_cast<size_t>(n);
}

}  // namespace kiv::net::curl
