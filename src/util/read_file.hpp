#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kiv {

// What is left to read from an open descriptor, up to its end. Errors read
// "read <shownName>: <system message>".
Result<std::string> readRest(int fd, std::string_view shownName);

// The whole content of a file, read through a symbolic link. The open does not
// wait for a writer when a FIFO stands at the path. Errors read
// "open <shownName>: ..." or "read <shownName>: ...", `shownName` being the
// path itself when empty.
Result<std::string> readWholeFile(const std::string& diskPath, std::string_view shownName = {});

}  // namespace kiv
