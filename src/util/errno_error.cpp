/*
 * Builds an Error from an errno value: the overloads end in the one taking a text and a number,
 * which adds the system's message, the kind and the number.
 */
#include "util/errno_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace kiv {

namespace {
// A peer that is down, restarting or out of reach now may answer later.
ErrorKind kindOf(int err) {
  switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
      return ErrorKind::Temporary;
    default:
      return ErrorKind::Other;
  }
}
}  // namespace

Error errnoError(std::string_view what, int err) {
  std::string message(what);
  message.append(": ").append(std::strerror(err));
  // ECONNREFUSED gives Temporary and ENOENT gives Other; the number is kept either way, so
  // systemErrno() still tells causes apart.
  return Error(std::move(message)).withKind(kindOf(err)).withSystemErrno(err);
}

Error errnoError(std::string_view what) { return errnoError(what, errno); }

Error errnoError(std::string_view op, std::string_view name) { return errnoError(op, name, errno); }

Error errnoError(std::string_view op, std::string_view name, int err) {
  std::string what(op);
  what.append(1, ' ').append(name);
  return errnoError(what, err);
}

}  // namespace kiv
