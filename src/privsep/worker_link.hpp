#pragma once

#include <optional>

#include "drovik/plugin_package.hpp"
#include "privsep/channel.hpp"
#include "store/trust_records.hpp"
#include "util/error.hpp"

namespace kiv::privsep {

// How a command reaches what the monitor keeps. One per command tree: in a
// run of one process it opens the file itself; in the worker, which may
// open nothing, it asks the monitor over the channel.
class WorkerLink {
 public:
  // The installed plugin package (paths::kPluginPackageFile), manifest read.
  Result<drovik::PluginPackage> pluginPackage() const;
  // Root's records of accepted servers, and a new one (store/trust_records.hpp).
  Result<store::TrustRecords> trustRecords() const;
  Status recordTrust(std::string_view origin, std::string_view fingerprint) const;

  // The archive named on import's command line, open for reading
  // (store::openArchiveFile's checks and errors).
  Result<Fd> importArchive(const std::string& fileName) const;
  // Whether this run's action runs in the worker, and there the hand-over
  // of the configuration files an import read, which root writes.
  bool inWorker() const { return channel_ != nullptr; }
  Status handBackImported(const std::string& system, const std::string& runtime) const;

  // In the worker, before the action runs.
  void attach(const Channel& channel) { channel_ = &channel; }

 private:
  const Channel* channel_ = nullptr;
};

}  // namespace kiv::privsep
