#include "store/config_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "store/aes_service.hpp"
#include "store/kv_format.hpp"
#include "util/base64.hpp"
#include "util/errno_error.hpp"
#include "util/fd.hpp"
#include "util/safe_open.hpp"
#include "util/text.hpp"

namespace kiv::store {
namespace {
constexpr std::string_view kMasterKey = "kiv.system.masterkey";

// Whether the reader takes this line as the master key. Every such line
// counts, since the reader lets the last one win; comments do not.
bool isMasterKeyLine(std::string_view line) { return keyOfLine(line) == kMasterKey; }

Result<std::string> transformValue(const AesService& aes, std::string_view value, bool encrypt) {
  if (encrypt) {
    auto secret = aes.Encrypt(value);
    if (!secret) return fail(secret.error());
    return base64Encode(*secret);
  }
  // Blanks and a CR around the value are not part of it, for the reader either.
  value = trim(value, " \t\r");
  auto decoded = base64Decode(value);
  if (!decoded.ok) return fail("illegal base64 data in the master key line");
  return aes.Decrypt(decoded.data);
}

std::string archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

std::string userName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{}, *found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

std::string groupName(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{}, *found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->gr_name;
}

// Counts characters, not bytes, as the width of a formatted text does.
std::size_t charCount(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}
}  // namespace

std::string archiveKeyFrom(std::string_view operatorKey) {
  std::size_t width = charCount(operatorKey);
  return std::string(width < 32 ? 32 - width : 0, ' ') + std::string(operatorKey);
}

Result<std::string> processSystemMasterKey(std::string_view body, std::string_view pw, bool encrypt) {
  AesService aes = NewAesService("AES_CFB", 0);
  aes.SetMasterKey(std::string(pw));
  std::string out;
  out.reserve(body.size());
  while (!body.empty()) {
    const std::size_t end = std::min(body.find('\n'), body.size());
    const std::string_view line = body.substr(0, end);
    if (isMasterKeyLine(line)) {
      // The value is everything after the first "=", its marker included.
      const std::size_t eq = line.find('=');
      auto value = transformValue(aes, line.substr(eq + 1), encrypt);
      if (!value) return fail(value.error());
      out.append(line.substr(0, eq + 1)).append(*value);
    } else {
      out.append(line);
    }
    out.append(body.substr(end, end < body.size() ? 1 : 0));
    body.remove_prefix(std::min(end + 1, body.size()));
  }
  return out;
}

Result<TarWriter> TarWriter::open(int fd) {
  struct archive* a = archive_write_new();
  if (a == nullptr) return fail("out of memory");
  TarWriter writer(a);
  if (archive_write_set_format_ustar(a) != ARCHIVE_OK || archive_write_add_filter_none(a) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    return fail(archiveError(a));
  }
  return writer;
}

TarWriter::TarWriter(TarWriter&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}

TarWriter::~TarWriter() {
  if (archive_ != nullptr) archive_write_free(archive_);
}

Status TarWriter::add(const std::string& name, std::string_view content, const struct stat& source) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      archive_entry_free);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), source.st_mode & 07777);
  archive_entry_set_uid(entry.get(), source.st_uid);
  archive_entry_set_gid(entry.get(), source.st_gid);
  archive_entry_set_uname(entry.get(), userName(source.st_uid).c_str());
  archive_entry_set_gname(entry.get(), groupName(source.st_gid).c_str());
  archive_entry_set_mtime(entry.get(), source.st_mtim.tv_sec, 0);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
  if (archive_write_header(archive_, entry.get()) < ARCHIVE_WARN) return fail(archiveError(archive_));
  la_ssize_t written = archive_write_data(archive_, content.data(), content.size());
  if (written < 0 || static_cast<std::size_t>(written) != content.size()) return fail(archiveError(archive_));
  return {};
}

Status TarWriter::finish() {
  if (archive_write_close(archive_) != ARCHIVE_OK) return fail(archiveError(archive_));
  return {};
}

Result<Fd> openArchiveFile(const std::string& diskPath, const std::string& shownPath) {
  // The operator's file, wherever it is: a FIFO or a device there must not
  // hold the run, and a file far larger than two configuration files is
  // refused before anything of it is read.
  auto opened = openRegularFile(diskPath, O_RDONLY, 0, shownPath, FinalLink::Follow, Links::Any);
  if (!opened) return fail(wrapError("failed to open file: ", opened.error()));
  Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(wrapError("failed to open file: ", errnoError("stat", shownPath)));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxArchiveBytes) {
    return fail(wrapError("failed to open file: ", Error(fmt::format("open {}: larger than {} MiB", shownPath,
                                                                     kMaxArchiveBytes >> 20))));
  }
  return fd;
}

Result<std::map<std::string, std::string>> readTarEntries(const std::string& diskPath,
                                                          const std::string& shownPath,
                                                          const std::set<std::string>& wanted) {
  auto fd = openArchiveFile(diskPath, shownPath);
  if (!fd) return fail(fd.error());
  return readTarEntriesFrom(*fd, wanted);
}

Result<std::map<std::string, std::string>> readTarEntriesFrom(const Fd& fd,
                                                              const std::set<std::string>& wanted) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  // Opening already reads the first header to recognise the format.
  if (archive_read_open_fd(a.get(), fd.get(), 10240) != ARCHIVE_OK) {
    return fail(wrapError("failed to read tar item header: ", Error(archiveError(a.get()))));
  }

  std::map<std::string, std::string> entries;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN)
      return fail(wrapError("failed to read tar item header: ", Error(archiveError(a.get()))));
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || !wanted.contains(name)) continue;  // the next header skips the data unread
    // An entry is read into memory whole: a few KiB for a real configuration
    // file, while a header may declare gigabytes (a sparse entry costs the
    // archive next to nothing).
    const Error tooLarge(
        fmt::format("the entry {} is larger than {} MiB", name, kMaxArchiveEntryBytes >> 20));
    if (archive_entry_size_is_set(entry) != 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > kMaxArchiveEntryBytes) {
      return fail(wrapError("failed to copy tar item: ", tooLarge));
    }
    std::string content;
    char buffer[8192];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) return fail(wrapError("failed to copy tar item: ", Error(archiveError(a.get()))));
      // The declared size does not bound what comes out: a pax sparse map may
      // place data far past it, and the library fills the hole up to there.
      if (content.size() + static_cast<std::size_t>(n) > kMaxArchiveEntryBytes)
        return fail(wrapError("failed to copy tar item: ", tooLarge));
      content.append(buffer, static_cast<std::size_t>(n));
    }
    entries[name] = std::move(content);
  }
  return entries;
}

}  // namespace kiv::store
