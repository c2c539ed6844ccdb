#pragma once

#include <string_view>

#include "util/error.hpp"

namespace kiv {

// "<what>: <the system's message for err>" ("socket: Too many open files"),
// the one shape of every error that comes from an errno value, which the
// error keeps (Error::systemErrno).
Error errnoError(std::string_view what, int err);
// The same for the current errno. Arguments are evaluated first: a `what`
// built on the way (an allocation may set errno) takes the other forms.
Error errnoError(std::string_view what);
// "<op> <name>: <system message>" ("open /etc/KIVSystem: Permission denied"),
// errno read before the text is built.
Error errnoError(std::string_view op, std::string_view name);
Error errnoError(std::string_view op, std::string_view name, int err);

}  // namespace kiv
