#include "store/config_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "store/aes_service.hpp"
#include "util/base64.hpp"

namespace kiv::store {
namespace {
constexpr std::string_view kMasterKeyPattern = "kiv.system.masterkey=";

// Where "kiv.system.masterkey=.*" first matches: its dots match any byte but a
// line feed, and the match runs to the end of the line.
std::pair<std::size_t, std::size_t> findMasterKeyLine(std::string_view body) {
  for (std::size_t start = 0; start + kMasterKeyPattern.size() <= body.size(); ++start) {
    bool match = true;
    for (std::size_t i = 0; i < kMasterKeyPattern.size() && match; ++i) {
      char want = kMasterKeyPattern[i], got = body[start + i];
      match = want == '.' ? got != '\n' : got == want;
    }
    if (!match) continue;
    std::size_t end = body.find('\n', start + kMasterKeyPattern.size());
    return {start, end == std::string_view::npos ? body.size() : end};
  }
  return {std::string_view::npos, 0};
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
  auto [start, end] = findMasterKeyLine(body);
  if (start == std::string_view::npos) return std::string(body);
  std::string_view line = body.substr(start, end - start);
  std::size_t eq = line.find('=');
  std::string_view value = line.substr(eq + 1);

  AesService aes = NewAesService("AES_CFB", 0);
  aes.SetMasterKey(std::string(pw));
  std::string newValue;
  if (encrypt) {
    auto secret = aes.Encrypt(value);
    if (!secret) return fail(secret.error());
    newValue = base64Encode(*secret);
  } else {
    auto decoded = base64Decode(value);
    if (!decoded.ok) return fail("illegal base64 data in the master key line");
    auto plain = aes.Decrypt(decoded.data);
    if (!plain) return fail(plain.error());
    newValue = std::move(*plain);
  }
  std::string out(body.substr(0, start));
  out.append(line.substr(0, eq + 1)).append(newValue).append(body.substr(end));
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

Result<std::map<std::string, std::string>> readTarEntries(const std::string& diskPath,
                                                          const std::string& shownPath,
                                                          const std::set<std::string>& wanted) {
  int fd = ::open(diskPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error cause(fmt::format("open {}: {}", shownPath, std::strerror(errno)));
    return fail(wrapError("failed to open file: ", cause));
  }
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closer{fd};
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  // Opening already reads the first header to recognise the format.
  if (archive_read_open_fd(a.get(), fd, 10240) != ARCHIVE_OK) {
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
    std::string content;
    char buffer[8192];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) return fail(wrapError("failed to copy tar item: ", Error(archiveError(a.get()))));
      content.append(buffer, static_cast<std::size_t>(n));
    }
    entries[name] = std::move(content);
  }
  return entries;
}

}  // namespace kiv::store
