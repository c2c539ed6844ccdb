#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

// Which servers root accepted: for each origin ("https://host:443",
// "amqps://host:5671") the SHA-256 fingerprint of the certificate root agreed
// to, by the question or by a pin. The configuration files belong to the
// service account, which may write any URL and fingerprint into them; only
// this file, root's alone (mode 0600, in a directory nobody else may write),
// says what root itself decided. The configuration files keep their format,
// so older versions read them as before and ignore this file.
namespace kiv::store {

// A few lines per server; anything near this is not the tool's file. The
// reader refuses a larger file and a record that would make one is refused.
// A worker gets all the records in one message, which carries at most 256
// of them in 64 KiB (privsep/messages.cpp, privsep/frame.hpp): a file within
// this bound, whose lines are at least 98 bytes, always fits.
inline constexpr std::size_t kMaxTrustFileBytes = std::size_t{16} << 10;

class TrustRecords {
 public:
  // Whether root ever recorded a server here. An appliance configured by an
  // older version has no file yet.
  bool exist() const { return exist_; }
  // The fingerprint root accepted for `origin`, if any.
  std::optional<std::string> fingerprintFor(std::string_view origin) const;

  // The run's records (paths::kTrustRecordsFile): root's for root, an
  // ordinary user's own in a sandbox it runs. A missing file gives none; a
  // file or directory that an account other than the run's (effective uid)
  // owns or may write, a link, or a file whose mode lets others in is
  // refused, naming it: its content would not be the run's account's.
  static Result<TrustRecords> read();
  // Whether the directory of the records belongs to the run's account, so
  // that what the run accepts is recorded there.
  static bool placeIsTheRunsOwn();

  // Records that root accepted `fingerprint` for `origin` (replacing what
  // was recorded for it), through an atomic replacement of the whole file.
  // A record that would take the file past kMaxTrustFileBytes is refused and
  // the file stays as it was.
  static Status record(std::string_view origin, std::string_view fingerprint);

  // The records as another process read them (the monitor, for its worker).
  using ByOrigin = std::map<std::string, std::string, std::less<>>;
  static TrustRecords of(bool exist, ByOrigin byOrigin);
  const ByOrigin& byOrigin() const { return byOrigin_; }

 private:
  bool exist_ = false;
  std::map<std::string, std::string, std::less<>> byOrigin_;
};

// The origin a Drovik URL's certificate is recorded under: scheme, lower-cased
// host and port, the scheme's default port filled in.
std::string drovikOrigin(std::string_view url);
// The origin of a broker reached over TLS.
std::string brokerOrigin(std::string_view host, std::string_view port);

}  // namespace kiv::store
