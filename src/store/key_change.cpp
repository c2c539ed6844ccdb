#include "store/key_change.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "log/log.hpp"
#include "store/config_file_save.hpp"
#include "store/kv_format.hpp"
#include "util/errno_error.hpp"
#include "util/read_file.hpp"
#include "util/safe_open.hpp"
#include "util/sha256.hpp"

namespace kiv::store {
namespace {
// The first line of a pending runtime file; the reader skips it as a comment.
constexpr std::string_view kMarker = "#pending for system file sha256 ";
constexpr std::string_view kUnfinishedChange = "cannot finish an interrupted change of the master key: ";

// The first line of the pending file that belongs to `systemText`.
std::string markerFor(std::string_view systemText) {
  return fmt::format("{}{}\n", kMarker, sha256Hex(systemText));
}

// Removes the file at the on-disk path; a missing one is no error.
Status removeFile(const std::string& diskPath) {
  auto where = resolveFile(diskPath, diskPath, FinalLink::Refuse);
  if (!where) return fail(wrapError("remove " + diskPath + ": ", where.error()));
  if (::unlinkat(where->dir.get(), where->name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(errnoError("remove", diskPath));
  return {};
}

// The runtime file takes the pending file's content, written like every
// save of it (through a symbolic link, owner and mode kept), and the pending
// file goes. Stopped in between, the next run does it again.
Status commitPending(const std::string& pending, const std::string& pendingText,
                     const std::string& runtimePath, const std::string& shownRuntime) {
  if (auto written = saveConfigFile(runtimePath, pendingText, 0660, shownRuntime); !written) return written;
  return removeFile(pending);
}
}  // namespace

std::string pendingRuntimePath(const std::string& runtimePath) { return runtimePath + ".new"; }

Replacement replaceBothFiles(const NewFile& system, const NewFile& runtime, const std::string& systemPrefix,
                             const std::string& runtimePrefix) {
  auto failed = [](ReplacedFiles reached, const std::string& prefix, const Error& error) {
    return Replacement{reached, fail(prefix.empty() ? error : wrapError(prefix, error))};
  };
  const std::string pending = pendingRuntimePath(runtime.diskPath);
  if (auto fits = checkLineLengths(runtime.text, runtime.shownName); !fits)
    return failed(ReplacedFiles::None, runtimePrefix, fits.error());
  if (auto fits = checkLineLengths(system.text, system.shownName); !fits)
    return failed(ReplacedFiles::None, systemPrefix, fits.error());
  // Each save checks its own file's bound too, but by then the pending file
  // may be written: both are refused here, before either file is touched.
  // The runtime file ends up holding the pending file's marker line as well.
  const std::string content = markerFor(system.text) + runtime.text;
  if (auto fits = checkFitsReader(content, kMaxConfigFileBytes, runtime.shownName); !fits)
    return failed(ReplacedFiles::None, runtimePrefix, fits.error());
  if (auto fits = checkFitsReader(system.text, kMaxConfigFileBytes, system.shownName); !fits)
    return failed(ReplacedFiles::None, systemPrefix, fits.error());
  if (auto written = saveConfigFile(pending, content, 0660, runtime.shownName + ".new"); !written) {
    return failed(ReplacedFiles::None, runtimePrefix, written.error());
  }
  if (auto saved = saveConfigFile(system.diskPath, system.text, 0660, system.shownName); !saved) {
    (void)removeFile(pending);
    return failed(ReplacedFiles::None, systemPrefix, saved.error());
  }
  if (auto committed = commitPending(pending, content, runtime.diskPath, runtime.shownName); !committed) {
    return failed(ReplacedFiles::SystemFile, runtimePrefix, committed.error());
  }
  return {ReplacedFiles::Both, {}};
}

Status finishKeyChange(const std::string& systemPath, const std::string& runtimePath) {
  const std::string pending = pendingRuntimePath(runtimePath);
  auto where = resolveFile(pending, pending, FinalLink::Follow);
  if (!where) return fail(where.error());
  // The file read is the one just resolved.
  auto pendingFile = openInDir(*where, O_RDONLY);
  if (!pendingFile && pendingFile.error().systemErrno() == ENOENT) return {};
  // Either file unreadable: the pending file may be the only copy of the
  // runtime settings under the key the system file holds, so nothing goes
  // until the operator has seen why.
  if (!pendingFile) return fail(wrapError(std::string(kUnfinishedChange), pendingFile.error()));
  auto pendingText = readBounded(pendingFile->get(), pending, kMaxConfigFileBytes);
  if (!pendingText) return fail(wrapError(std::string(kUnfinishedChange), pendingText.error()));
  auto systemText = readRegularFile(systemPath, kMaxConfigFileBytes);
  if (!systemText) return fail(wrapError(std::string(kUnfinishedChange), systemText.error()));
  if (pendingText->starts_with(markerFor(*systemText))) {
    log::info("Finishing an interrupted change of the master key");
    return commitPending(pending, *pendingText, runtimePath, runtimePath);
  }
  log::info("Dropping an unfinished change of the master key");
  return removeFile(pending);
}

}  // namespace kiv::store
