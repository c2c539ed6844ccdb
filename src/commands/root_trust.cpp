/*
 * Judges a server's fingerprint against root's own records and writes an accepted one back. The
 * RootTrust that rootTrustFor returns is handed on to rememberAccepted, which takes from it both
 * the view that makes a write needless and the origin to record under.
 */
#include "commands/root_trust.hpp"

#include <ostream>

#include <fmt/format.h>

#include "log/log.hpp"
#include "store/trust_records.hpp"
#include "util/fingerprint.hpp"

namespace kiv {

RootTrust rootTrustFor(const std::string& origin, const std::string& fingerprint, const TrustKeeper& keeper) {
  // Starting from Unreadable lets the failed read below return at once without passing for a
  // milder view.
  RootTrust trust{RootView::Unreadable, origin};
  auto records = keeper.read();
  if (!records) {
    log::error("Can't read the servers root accepted", {{"error", records.error()}});
    return trust;
  }
  if (!records->exist()) {
    trust.view = RootView::NoRecords;
    return trust;
  }
  auto recorded = records->fingerprintFor(origin);
  if (!recorded) {
    trust.view = RootView::Unrecorded;
  } else {
    // The recorded side has a value here, so a fingerprint with no canonical form can't equal it
    // and ends as Differs.
    trust.view = recorded == canonicalFingerprint(fingerprint) ? RootView::Agrees : RootView::Differs;
  }
  return trust;
}

void rememberAccepted(const RootTrust& trust, const std::string& fingerprint, std::ostream& console,
                      const TrustKeeper& keeper) {
  if (trust.view == RootView::Agrees) return;
  if (!keeper.placeIsTheRunsOwn()) {
    log::info("Not recorded as accepted: the records belong to another account", {{"origin", trust.origin}});
    return;
  }
  // A failed write doesn't undo the acceptance: nothing is returned, so the caller carries on.
  if (auto recorded = keeper.record(trust.origin, fingerprint); !recorded) {
    log::error("Can't record the accepted certificate",
               {{"origin", trust.origin}, {"error", recorded.error()}});
    console << fmt::format("The accepted certificate could not be recorded: {}\n", recorded.error().message())
            << std::flush;
    return;
  }
  log::info("Recorded the accepted certificate", {{"origin", trust.origin}, {"fingerprint", fingerprint}});
}

}  // namespace kiv
