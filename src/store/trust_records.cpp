/*
 * Keeps a text file of server origins and certificate fingerprints, and takes it as true only when
 * owner and mode show that no other account could have written it. read() checks the directory,
 * opens the file through that same directory descriptor, checks the open file and then parses it.
 * record() starts from read(), changes one entry and replaces the whole file, so records that
 * read() refuses are not overwritten. drovikOrigin and brokerOrigin build the keys, which are
 * compared byte for byte.
 */
#include "store/trust_records.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <fmt/format.h>

#include "net/host_port.hpp"
#include "net/url.hpp"
#include "store/atomic_file.hpp"
#include "util/errno_error.hpp"
#include "util/fingerprint.hpp"
#include "util/paths.hpp"
#include "util/read_file.hpp"
#include "util/safe_open.hpp"
#include "util/text.hpp"

namespace kiv::store {
namespace {

constexpr std::string_view kHeader =
    "# The servers root accepted: origin=SHA-256 fingerprint. Written by kiv.\n";

const std::string& shownName() {
  static const std::string shown(paths::kTrustRecordsFile);
  return shown;
}

// The records speak for the account that runs kiv and for no other: for
// root exactly root's file, for an ordinary user (a sandbox) that user's own.
// Nothing another account wrote or may write ever counts.
std::string runsAccount() {
  const uid_t uid = ::geteuid();
  return uid == 0 ? std::string("root") : fmt::format("account {}", uid);
}

// Reading by others is allowed here: a directory of mode 0755 passes, while 0775 fails on the
// group's write bit. read() holds the file itself to a stricter mask.
bool onlyTheRunMayWrite(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The directory that holds the records, if the run's account alone may change it.
Result<FileInDir> runsOwnPlace() {
  auto where = resolveFile(paths::onDisk(paths::kTrustRecordsFile), shownName(), FinalLink::Refuse);
  if (!where) return fail(where.error());
  struct stat st {};
  // The check is on the open directory that openInDir later uses, so renaming the path in between
  // cannot put another directory in its place.
  if (::fstat(where->dir.get(), &st) != 0) return fail(errnoError("stat", where->dirPath));
  if (!onlyTheRunMayWrite(st)) {
    return fail(fmt::format("refusing {}: its directory {} may be changed by an account other than {}",
                            shownName(), where->dirPath, runsAccount()));
  }
  return where;
}

// The map is sorted, so the same records give the same bytes whatever order they were made in.
std::string recordsText(const std::map<std::string, std::string, std::less<>>& byOrigin) {
  std::string text(kHeader);
  for (const auto& [origin, fingerprint] : byOrigin)
    text.append(origin).append("=").append(fingerprint).append("\n");
  return text;
}

}  // namespace

std::optional<std::string> TrustRecords::fingerprintFor(std::string_view origin) const {
  auto found = byOrigin_.find(origin);
  if (found == byOrigin_.end()) return std::nullopt;
  return found->second;
}

// Takes the map as it is, with none of the checks that read() makes on owner, mode and
// fingerprints.
TrustRecords TrustRecords::of(bool exist, ByOrigin byOrigin) {
  TrustRecords records;
  records.exist_ = exist;
  records.byOrigin_ = std::move(byOrigin);
  return records;
}

Result<TrustRecords> TrustRecords::read() {
  TrustRecords records;
  auto where = runsOwnPlace();
  if (!where) return fail(where.error());
  auto fd = openInDir(*where, O_RDONLY);
  if (!fd) {
    // No file yet is a valid state: exist_ stays false and the map empty, which lets record()
    // write the first one.
    if (fd.error().systemErrno() == ENOENT) return records;
    return fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(errnoError("stat", shownName()));
  // Any bit for group or others refuses the file: 0600 passes, 0640 leaves 040 under the mask and
  // fails.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail(fmt::format("refusing {}: not {}'s alone (owner {}, mode {:04o})", shownName(), runsAccount(),
                            st.st_uid, st.st_mode & 07777));
  }
  auto text = readBounded(fd->get(), shownName(), kMaxTrustFileBytes);
  if (!text) return fail(text.error());
  records.exist_ = true;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto fingerprint = canonicalFingerprint(line.substr(equals + 1));
    // A line whose fingerprint is not accepted is dropped, so the next record() that writes leaves
    // it out; of two lines for one origin the later wins.
    if (fingerprint) records.byOrigin_[line.substr(0, equals)] = *fingerprint;
  }
  return records;
}

Status TrustRecords::record(std::string_view origin, std::string_view fingerprint) {
  auto canonical = canonicalFingerprint(fingerprint);
  // read() splits at the first "=", so an origin holding one would come back cut short, and a line
  // break in it would start a record of its own.
  if (!canonical || origin.empty() || holdsControlCharacter(origin) ||
      origin.find('=') != std::string_view::npos) {
    return fail(fmt::format("can't record the fingerprint of {}", origin));
  }
  auto current = read();
  if (!current) return fail(current.error());
  // An origin without a record gives an empty optional, which equals no string, so only an
  // identical record skips the write.
  if (current->fingerprintFor(origin) == *canonical) return {};
  current->byOrigin_[std::string(origin)] = *canonical;
  const std::string text = recordsText(current->byOrigin_);
  if (auto fits = checkFitsReader(text, kMaxTrustFileBytes, shownName()); !fits) return fits;
  auto file = AtomicFile::createPrivate(paths::onDisk(paths::kTrustRecordsFile), shownName());
  if (!file) return fail(file.error());
  if (auto written = file->write(text); !written) return written;
  return file->commit();
}

// Looks at the owner alone and answers false on any failure; read() can still refuse a directory
// that passes here, because it checks the write bits too.
bool TrustRecords::placeIsTheRunsOwn() {
  auto where = resolveFile(paths::onDisk(paths::kTrustRecordsFile), shownName(), FinalLink::Refuse);
  if (!where) return false;
  struct stat st {};
  return ::fstat(where->dir.get(), &st) == 0 && st.st_uid == ::geteuid();
}

std::string drovikOrigin(std::string_view url) { return net::originOf(url); }

std::string brokerOrigin(std::string_view host, std::string_view port) {
  const std::string name = toLowerAscii(net::bareHost(host));
  if (name.find(':') != std::string::npos) return fmt::format("amqps://[{}]:{}", name, port);
  return fmt::format("amqps://{}:{}", name, port);
}

}  // namespace kiv::store
