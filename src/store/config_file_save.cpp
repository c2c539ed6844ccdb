#include "store/config_file_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "store/atomic_file.hpp"
#include "store/kv_in_place.hpp"
#include "util/errno_error.hpp"
#include "util/read_file.hpp"
#include "util/safe_open.hpp"

namespace kiv::store {
namespace {
// Every write of a configuration file comes here, whichever way it goes.
Status save(const std::string& diskPath, std::string_view content, mode_t newMode, const std::string& shown,
            const std::optional<Ownership>& ownership) {
  if (auto fits = checkFitsReader(content, kMaxConfigFileBytes, shown); !fits) return fits;
  auto file = AtomicFile::create(diskPath, newMode, shown);
  if (file) {
    if (ownership) file->setOwnership(ownership->uid, ownership->gid, ownership->mode);
    if (auto written = file->write(content); !written) return written;
    return file->commit();
  }
  // An account that may write the file but not the directory it is in.
  if (const int err = file.error().systemErrno(); err != EACCES && err != EPERM) return fail(file.error());
  auto rewritten = rewriteInPlace(diskPath, std::string(content), shown, ownership);
  // No file to rewrite: what failed is the temporary file the directory refused.
  if (!rewritten && rewritten.error().systemErrno() == ENOENT) return fail(file.error());
  return rewritten;
}
}  // namespace

Status saveConfigFile(const std::string& diskPath, std::string_view content, mode_t newMode,
                      const std::string& shownName) {
  return save(diskPath, content, newMode, shownName.empty() ? diskPath : shownName, std::nullopt);
}

Status copyConfigFileKeepingOwner(const std::string& from, const std::string& to,
                                  const std::string& shownFrom, const std::string& shownTo) {
  auto source = openRegularFile(from, O_RDONLY, 0, shownFrom, FinalLink::Follow);
  if (!source) return fail(source.error());
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return fail(errnoError("stat", shownFrom));
  auto text = readBounded(source->get(), shownFrom, kMaxConfigFileBytes);
  if (!text) return fail(text.error());
  return save(to, *text, 0660, shownTo.empty() ? to : shownTo, Ownership{st.st_uid, st.st_gid, st.st_mode});
}

}  // namespace kiv::store
