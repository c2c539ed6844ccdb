/*
 * Transfers, replaces and closes the descriptor an Fd owns, with -1 standing for none.
 */
#include "util/fd.hpp"

#include <unistd.h>

#include <utility>

#include "util/errno_error.hpp"

namespace kiv {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

void Fd::reset(int fd) noexcept {
  // Resetting to the number already held must not close it, or the Fd would keep a closed
  // descriptor.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status Fd::close(std::string_view what) {
  // Released first, so that the destructor cannot close the same number again.
  if (::close(release()) != 0) return fail(errnoError(what));
  return {};
}

}  // namespace kiv
