#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kiv::store {

// A new master key touches both files: the system file holds the key, the
// runtime file the secrets encrypted under it. The runtime file under the new
// key is written first, beside the old one, as a pending file whose first line
// names the system file it belongs to by its SHA-256 digest. Replacing the
// system file is the moment of the change; the runtime file then takes the
// pending file's content the way every save writes it (through a symbolic
// link at its path) and the pending file is removed. A run that stops in
// between leaves the pending file behind, and the next run finishes the change
// (the system file is the new one) or drops it (the system file is still the
// old one). Paths here are paths on disk.

// Where the pending runtime file of `runtimePath` lives.
std::string pendingRuntimePath(const std::string& runtimePath);

// A file's new text, where it goes on disk and its name in messages.
struct NewFile {
  std::string diskPath;
  std::string shownName;
  std::string text;
};

// How far a replacement of both files got. From the moment the system file is
// replaced its key is the one in force, whether or not the runtime file could
// follow: the next run finishes that.
enum class ReplacedFiles { None, SystemFile, Both };

struct Replacement {
  ReplacedFiles reached = ReplacedFiles::None;
  Status status;  // why it stopped before Both
};

// Replaces both files as one change. A failure before the system file is
// replaced leaves both as they were; a failure after it leaves the pending file
// for the next run to finish. A text that would make either file larger than
// its reader takes is refused before either file is touched. Errors about the
// system file start with `systemPrefix`, those about the runtime file with
// `runtimePrefix`.
Replacement replaceBothFiles(const NewFile& system, const NewFile& runtime,
                             const std::string& systemPrefix = {}, const std::string& runtimePrefix = {});

// Finishes or drops a change that an earlier run left half done.
Status finishKeyChange(const std::string& systemPath, const std::string& runtimePath);

}  // namespace kiv::store
