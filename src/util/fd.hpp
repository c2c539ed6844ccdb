#pragma once

#include <string_view>

#include "util/error.hpp"

namespace kiv {

// The owner of one open file descriptor: closes it when it goes away. Moving
// hands the descriptor on; nothing duplicates it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and reports the close's failure, which for a file just written
  // can be the first word of a failed write-back: "<what>: <system message>".
  // The descriptor is given up either way.
  Status close(std::string_view what);

 private:
  int fd_ = -1;
};

}  // namespace kiv
