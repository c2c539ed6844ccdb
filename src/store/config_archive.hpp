#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"

struct archive;

namespace kiv::store {

inline constexpr std::string_view kDefaultArchive = "/opt/tarsel/kiv/kiv-config.tar";

// The AES key made from the operator's key: the text right-aligned in 32
// characters (a longer text is used as it is).
std::string archiveKeyFrom(std::string_view operatorKey);

// Transforms the master-key lines of a system file's text, every line the
// reader takes as "kiv.system.masterkey" (comments are not such lines): the
// value, everything after the first "=", is encrypted under `pw` with the
// archive cipher and Base64-encoded (`encrypt`), or decoded and decrypted.
// Every other line, and a text without such a line, comes back unchanged.
Result<std::string> processSystemMasterKey(std::string_view body, std::string_view pw, bool encrypt);

// A POSIX ustar archive written to an open descriptor; it ends right after the
// end-of-archive blocks.
class TarWriter {
 public:
  static Result<TarWriter> open(int fd);
  TarWriter(TarWriter&&) noexcept;
  TarWriter(const TarWriter&) = delete;
  ~TarWriter();

  // A regular-file entry with the permission bits, owner, group (ids and
  // names) and modification time of `source`.
  Status add(const std::string& name, std::string_view content, const struct stat& source);
  Status finish();

 private:
  explicit TarWriter(struct archive* a) : archive_(a) {}
  struct archive* archive_ = nullptr;
};

// More than any configuration file holds; a larger entry is refused unread.
inline constexpr std::size_t kMaxArchiveEntryBytes = 4u << 20;
// An archive to import: two entries and their headers, with room to spare.
inline constexpr std::size_t kMaxArchiveBytes = 16u << 20;

// The contents of the entries named in `wanted` (a later entry of the same name
// replaces an earlier one); other entries are skipped unread. Errors carry the
// texts "failed to open file: ", "failed to read tar item header: " and
// "failed to copy tar item: " before their cause; an entry larger than
// kMaxArchiveEntryBytes fails as one that cannot be copied.
Result<std::map<std::string, std::string>> readTarEntries(const std::string& diskPath,
                                                          const std::string& shownPath,
                                                          const std::set<std::string>& wanted);

// The two halves of readTarEntries, for a run in which one process opens the
// operator's file and another, which may open nothing, reads it: the opening
// (a regular file within kMaxArchiveBytes, errors after "failed to open file: ")
// and the reading of an archive already open.
Result<Fd> openArchiveFile(const std::string& diskPath, const std::string& shownPath);
Result<std::map<std::string, std::string>> readTarEntriesFrom(const Fd& archive,
                                                              const std::set<std::string>& wanted);

}  // namespace kiv::store
