#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/safe_open.hpp"

namespace kiv {

// The bounds of what the tool reads into memory from a file. A configuration
// file is a few KiB; the bound leaves room for long additional arguments and
// keeps a file that another account grew (a sparse file costs it nothing)
// from taking the run's memory.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{4} << 20;

// The writer's side of a bound: fails, naming the file ("save <shownName>:
// the file would be larger than <limit> bytes"), when a file holding `text`
// is one that a reader with that bound refuses. A file written past its
// reader's bound would lock every later run out of it, so every writer of a
// file that the tool reads back checks the new text against the same
// constant its reader uses, before anything is written.
Status checkFitsReader(std::string_view text, std::size_t limit, std::string_view shownName);

// What is left to read from an open descriptor, up to its end, refused when it
// is more than `limit` bytes (the file's size is looked at first, so that an
// oversized file is refused without reading it). Errors read
// "read <shownName>: <system message>" or
// "read <shownName>: larger than <limit> bytes".
Result<std::string> readBounded(int fd, std::string_view shownName, std::size_t limit);

// The one reader of a whole file: openRegularFile for reading (no FIFO, no
// device, links as `finalLink` says), then readBounded. Errors read
// "open <shownName>: ..." or "read <shownName>: ...", `shownName` being the
// path itself when empty.
Result<std::string> readRegularFile(const std::string& diskPath, std::size_t limit,
                                    std::string_view shownName = {}, FinalLink finalLink = FinalLink::Follow,
                                    Links links = Links::Single);

}  // namespace kiv
