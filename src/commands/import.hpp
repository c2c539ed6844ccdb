#pragma once

#include <memory>

#include "cli/command.hpp"
#include "privsep/messages.hpp"
#include "privsep/worker_link.hpp"
#include "store/config_service.hpp"

namespace kiv {

// "import": an archive made by export, read with the same operator key, becomes
// this appliance's configuration, loaded into `config` and saved. Failures are
// returned, not printed. Through `link` the archive is opened by root and read
// in the worker, which hands the two files back for adoptImportedFiles.
std::unique_ptr<cli::Command> NewImportCommand(store::ConfigService& config,
                                               std::shared_ptr<privsep::WorkerLink> link);
std::unique_ptr<cli::Command> NewImportCommand(store::ConfigService& config);

// Root's side of an import run in the worker: the files it handed back,
// loaded into `config` and checked as the worker was to check them
// (checkImportedFiles), then written (adoptImportedFiles).
Status checkImportedFiles(const privsep::ImportedFiles& files, store::ConfigService& config);
Status adoptImportedFiles(const privsep::ImportedFiles& files, store::ConfigService& config);

}  // namespace kiv
