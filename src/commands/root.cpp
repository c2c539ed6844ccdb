#include "commands/root.hpp"

#include <iostream>
#include <memory>

#include "cli/dispatch.hpp"
#include "commands/action_outcome.hpp"
#include "commands/args.hpp"
#include "commands/connect.hpp"
#include "commands/export.hpp"
#include "commands/hooks.hpp"
#include "commands/import.hpp"
#include "commands/init.hpp"
#include "commands/k8s.hpp"
#include "commands/show.hpp"
#include "commands/state_reading.hpp"
#include "commands/upgrade.hpp"
#include "log/log.hpp"
#include "privsep/worker_run.hpp"
#include "store/config_service.hpp"
#include "store/trust_records.hpp"

namespace kiv {

std::unique_ptr<cli::Command> NewRootCommand(const std::string& version, store::ConfigService& config) {
  auto root = std::make_unique<cli::Command>();
  root->use = "kiv <subcommand>";
  root->shortHelp = "The Drovik Lumtra\n\t(KIV) Command-line tool";
  root->version = version;
  // The hooks of one tree are one run's: the lock taken before the action is
  // the one given up after it, and goes with the tree if the run stops between.
  auto run = std::make_shared<ConfigRun>();
  root->persistentPreRun = [run, &config](const cli::Invocation& inv) {
    return preLoading(inv, config, *run);
  };
  root->persistentPostRun = [run, &config](const cli::Invocation& inv) {
    return postSaving(inv, config, *run);
  };
  // The commands that talk to a peer or read an archive from outside run
  // their action in a confined worker (privsep/worker_run.hpp); the link
  // is how they reach what root keeps.
  auto link = std::make_shared<privsep::WorkerLink>();
  auto openPackage = [link] { return link->pluginPackage(); };
  const TrustKeeper trust{[link] { return link->trustRecords(); },
                          [link](std::string_view origin, std::string_view fingerprint) {
                            return link->recordTrust(origin, fingerprint);
                          },
                          [own = store::TrustRecords::placeIsTheRunsOwn()] { return own; }};
  auto inWorker = [&](cli::Command& command, privsep::CommandTable table) {
    command.action = privsep::inWorker(std::move(command.action), std::move(table), link, config);
  };
  root->add(NewInitCommand(config));
  inWorker(root->add(NewDrovikCommand(config, openPackage, trust)),
           {.command = "connect",
            .files = {privsep::HandedFile::PluginPackage},
            // Drovik's and, for an AMQP run, the broker's.
            .trustOrigins = 2,
            .changes = {privsep::StoredRecord::Drovik}});
  cli::Command& show = root->add(NewShowCommand(config));
  // A script's look at the state changes nothing, locks nothing.
  show.persistentPreRun = [run, &config](const cli::Invocation& inv) {
    return inv.mode().json() ? loadStateReadOnly(config) : preLoading(inv, config, *run);
  };
  show.persistentPostRun = [run, &config](const cli::Invocation& inv) {
    return inv.mode().json() ? Status{} : postSaving(inv, config, *run);
  };
  root->add(NewArgsCommand(config));
  inWorker(root->add(NewUpgradeCommand(config, openPackage, trust)),
           {.command = "upgrade",
            .files = {privsep::HandedFile::PluginPackage},
            .trustOrigins = 1,
            .changes = {privsep::StoredRecord::Drovik}});
  root->add(NewExportCommand());
  // Its records come in the files it hands back, not in its outcome.
  privsep::CommandTable importTable{.command = "import",
                                    .files = {privsep::HandedFile::ImportArchive},
                                    .changes = {privsep::StoredRecord::Drovik, privsep::StoredRecord::Amqp}};
  importTable.adoptImported = [&config](const privsep::ImportedFiles& files) {
    return adoptImportedFiles(files, config);
  };
  inWorker(root->add(NewImportCommand(config, link)), std::move(importTable));
  for (auto& k8s = root->add(NewK8SCommand()); auto& sub : k8s.children)
    inWorker(*sub, {.command = "k8s-cluster"});
  return root;
}

Status Execute(const std::string& version, const std::string& dir, const std::vector<std::string>& args,
               const cli::RunMode& mode, cli::FailureSink& failures) {
  auto root = NewRootCommand(version, store::GetConfigService());
  // A look at the state leaves no record either.
  if (auto started = readsStateOnly(mode, args) ? Status{} : log::prepareLogger(dir); !started) {
    std::cerr << "failed to start the log: " << started.error().message() << "\n";
    return fail(started.error());
  }
  const cli::Run run{{std::cout, std::cerr, std::cin}, mode, failures};
  auto ran = cli::executeTree(*root, args, run);
  if (!ran && !ran.error().isExitRequest())
    (mode.json() ? std::cerr : std::cout) << ran.error().message() << "\n" << std::flush;
  return ran;
}

}  // namespace kiv
