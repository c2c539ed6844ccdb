#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "store/trust_records.hpp"

// Whether a server that the configuration files name was accepted by root
// itself. The files are the service account's: a fingerprint found there
// counts as accepted only where root's own record (store/trust_records.hpp)
// agrees for that origin.
namespace kiv {

enum class RootView {
  NoRecords,   // root never recorded a server (configured by an older version)
  Agrees,      // root accepted this fingerprint for the origin
  Unrecorded,  // root recorded other servers, not this origin
  Differs,     // root accepted another fingerprint for the origin
  Unreadable,  // the records are not root's alone, or this run may not read them
};

struct RootTrust {
  RootView view = RootView::Unreadable;
  std::string origin;
};

// What root's records say of `fingerprint` at `origin`. Records that cannot be
// trusted or read are logged and count as none for the origin: a run that
// may not read root's file (another account, a confined process) never
// takes the configuration files' word for root's.
// Where root's records are read and written: the file itself in one process;
// through the monitor in a confined worker (privsep/worker_link.hpp).
struct TrustKeeper {
  std::function<Result<store::TrustRecords>()> read = store::TrustRecords::read;
  std::function<Status(std::string_view origin, std::string_view fingerprint)> record =
      store::TrustRecords::record;
  // Whether the records' place belongs to the run's account, as the process
  // that keeps them sees it: the worker of a root run is not root itself.
  std::function<bool()> placeIsTheRunsOwn = store::TrustRecords::placeIsTheRunsOwn;
};

RootTrust rootTrustFor(const std::string& origin, const std::string& fingerprint, const TrustKeeper& keeper = {});

// After root accepted `fingerprint` for the origin (the question or a pin):
// records it unless the records already agree. A run whose account does not
// own the records' place records nothing (what it accepts is not that
// owner's decision); otherwise a record that cannot be written is told in
// one line on `console`, as the next run will ask again.
void rememberAccepted(const RootTrust& trust, const std::string& fingerprint, std::ostream& console,
                      const TrustKeeper& keeper = {});

}  // namespace kiv
