#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace kiv {

// Opening a path that another account may be able to change (a directory it
// owns, a file it owns): a final symbolic link is never followed, and a FIFO
// planted in the file's place cannot make the open wait.
inline constexpr int kNoFollowOpen = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The error for an open with kNoFollowOpen that failed with `err`; a link or a
// FIFO nobody reads is said as such rather than as the bare system message.
Error openError(const std::string& shownName, int err);

// Keeps `fd` only when it is a regular file with exactly one link (a hard link
// would let writes reach another file) and turns O_NONBLOCK off again;
// otherwise closes it and fails. Errors name `shownName`.
Result<Fd> acceptRegularFile(Fd fd, const std::string& shownName);

// `flags` (access, O_APPEND, O_CREAT | O_EXCL, ...) with kNoFollowOpen added,
// then acceptRegularFile. Every later change goes through the descriptor,
// never through the name again.
Result<Fd> openRegularFile(const std::string& path, int flags, mode_t mode = 0,
                           const std::string& shownName = {});

}  // namespace kiv
