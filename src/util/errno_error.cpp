#include "util/errno_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace kiv {

Error errnoError(std::string_view what, int err) {
  std::string message(what);
  message.append(": ").append(std::strerror(err));
  return Error(std::move(message));
}

Error errnoError(std::string_view what) { return errnoError(what, errno); }

Error errnoError(std::string_view op, std::string_view name) { return errnoError(op, name, errno); }

Error errnoError(std::string_view op, std::string_view name, int err) {
  std::string what(op);
  what.append(1, ' ').append(name);
  return errnoError(what, err);
}

}  // namespace kiv
