#include "commands/root.hpp"

#include <iostream>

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
#include "commands/upgrade.hpp"
#include "log/log.hpp"

namespace kiv {

std::unique_ptr<cli::Command> NewRootCommand(const std::string& version) {
  auto root = std::make_unique<cli::Command>();
  root->use = "kiv <subcommand>";
  root->shortHelp = "The Drovik Lumtra\n\t(KIV) Command-line tool";
  root->version = version;
  root->persistentPreRun = preLoading;
  root->persistentPostRun = postSaving;
  root->add(NewInitCommand());
  root->add(NewDrovikCommand());
  root->add(NewShowCommand());
  root->add(NewArgsCommand());
  root->add(NewUpgradeCommand());
  root->add(NewExportCommand());
  root->add(NewImportCommand());
  root->add(NewK8SCommand());
  return root;
}

Status Execute(const std::string& version, const std::string& dir, const std::vector<std::string>& args) {
  auto root = NewRootCommand(version);
  clearNotedFailure();
  if (auto started = log::prepareLogger(dir); !started) {
    std::cerr << "failed to start the log: " << started.error().message() << "\n";
    return fail(started.error());
  }
  auto ran = cli::executeTree(*root, args, {std::cout, std::cerr, std::cin});
  if (!ran && !ran.error().isExitRequest()) std::cout << ran.error().message() << "\n" << std::flush;
  return ran;
}

}  // namespace kiv
