#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace kiv {

// Writes all of `data` to `fd`, going on after a partial write or a signal
// until every byte is written or the system refuses; errors read
// "write <shownName>: <system message>". With `offset` the bytes go there
// (pwrite), leaving the file offset alone; without, at the file offset.
// The one write loop of the tool: every buffer that goes to a descriptor
// goes through it.
Status writeAll(int fd, std::string_view data, std::string_view shownName,
                std::optional<off_t> offset = std::nullopt);

}  // namespace kiv
