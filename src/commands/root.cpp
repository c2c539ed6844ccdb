#include "commands/root.hpp"

#include <iostream>

#include "cli/dispatch.hpp"
#include "cli/help.hpp"
#include "commands/placeholders.hpp"
#include "log/log.hpp"

#if __has_include("commands/hooks.hpp")
#include "commands/hooks.hpp"
#define KIV_HAVE_HOOKS 1
#endif
#if __has_include("commands/init.hpp")
#include "commands/init.hpp"
#define KIV_HAVE_INIT 1
#endif
#if __has_include("commands/show.hpp")
#include "commands/show.hpp"
#define KIV_HAVE_SHOW 1
#endif
#if __has_include("commands/args.hpp")
#include "commands/args.hpp"
#define KIV_HAVE_ARGS 1
#endif
#if __has_include("commands/export.hpp")
#include "commands/export.hpp"
#define KIV_HAVE_EXPORT 1
#endif
#if __has_include("commands/import.hpp")
#include "commands/import.hpp"
#define KIV_HAVE_IMPORT 1
#endif
#if __has_include("commands/connect.hpp")
#include "commands/connect.hpp"
#define KIV_HAVE_CONNECT 1
#endif
#if __has_include("commands/upgrade.hpp")
#include "commands/upgrade.hpp"
#define KIV_HAVE_UPGRADE 1
#endif
#if __has_include("commands/k8s.hpp")
#include "commands/k8s.hpp"
#define KIV_HAVE_K8S 1
#endif

namespace kiv {
namespace {

using cli::FlagSpec;

FlagSpec text(std::string name, std::string defaultValue, std::string usage) {
  return {std::move(name), 0, false, std::move(defaultValue), std::move(usage)};
}
FlagSpec toggle(std::string name, std::string usage, char shorthand = 0) {
  return {std::move(name), shorthand, true, "false", std::move(usage)};
}

std::unique_ptr<cli::Command> group(std::string use, std::string shortHelp) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->shortHelp = std::move(shortHelp);
  return cmd;
}

std::unique_ptr<cli::Command> initCommand() {
#ifdef KIV_HAVE_INIT
  return NewInitCommand();
#else
  return placeholder::command(
      "init", "Initialize the software with specified AES mode, Block-Size and Padding",
      {text("cipher", "AES_CFB", "The block cipher mode of AES. (AES_CFB | AES_CBC)"),
       text("block-size", "128", "The block size for AES. (128 | 256)"),
       text("padding", "NoPadding", "Fill up the blocks with padding bytes. (NoPadding | PKCS5Padding | ISO10126Padding)")});
#endif
}

std::unique_ptr<cli::Command> connectCommand() {
#ifdef KIV_HAVE_CONNECT
  return NewDrovikCommand();
#else
  return placeholder::command(
      "connect", "Set up Drovik configuration",
      {text("sa-user", "", "Service Account username"), text("sa-pass", "", "Service Account password"),
       text("url", "", "The URL of Drovik"),
       text("admin-user", "",
            "The system administrator username of Drovik. Domain suffix is required, e.g. administrator@system"),
       text("admin-pass", "", "The system administrator password of Drovik"),
       text("amqp-exchange", "", "The AMQP exchange for Lumtra"),
       text("amqp-queue", "kiv", "The AMQP queue for Lumtra"),
       text("amqp-routingkey", "kivkey", "The AMQP routingkey for Lumtra"),
       text("amqp-user", "", "The AMQP username for Lumtra"), text("amqp-pass", "", "The AMQP password for Lumtra"),
       toggle("mqtt", "Enable MQTT for Lumtra"),
       toggle("force", "Ignore password complexity validation for Drovik setting")});
#endif
}

std::unique_ptr<cli::Command> showCommand() {
#ifdef KIV_HAVE_SHOW
  return NewShowCommand();
#else
  return placeholder::command("show", "Show Drovik endpoint and service account.",
                              {toggle("show-password", "Show password directly!", 's')});
#endif
}

std::unique_ptr<cli::Command> argsCommand() {
#ifdef KIV_HAVE_ARGS
  return NewArgsCommand();
#else
  auto args = group("args <subcommand>", "Add additional arguments of KIV service");
  args->add(placeholder::command("list", "List all additional arguments of KIV service.", {}));
  args->add(placeholder::command("set", "Set the value of one argument for KIV service.",
                                 {text("k", "", "The key for argument"), text("v", "", "The value for argument")}));
  args->add(placeholder::command("del", "Delete one argument of KIV service.", {text("k", "", "The key for argument")}));
  return args;
#endif
}

std::unique_ptr<cli::Command> upgradeCommand() {
#ifdef KIV_HAVE_UPGRADE
  return NewUpgradeCommand();
#else
  return placeholder::command(
      "upgrade", "Upgrade the Lumtra",
      {text("admin-user", "",
            "The system administrator username of Drovik. Domain suffix is required, e.g. administrator@system"),
       text("admin-pass", "", "The system administrator password of Drovik")});
#endif
}

std::unique_ptr<cli::Command> exportCommand() {
#ifdef KIV_HAVE_EXPORT
  return NewExportCommand();
#else
  return placeholder::command(
      "export", "Export Lumtra configuration",
      {text("file-name", "/opt/tarsel/kiv/kiv-config.tar", "The exported file name."),
       text("key", "", "The encryption key which is used to encrypt secrets in config files."),
       toggle("force", "Ignore password complexity validation for encryption key.")});
#endif
}

std::unique_ptr<cli::Command> importCommand() {
#ifdef KIV_HAVE_IMPORT
  return NewImportCommand();
#else
  return placeholder::command(
      "import", "Import Lumtra configuration",
      {text("file-name", "/opt/tarsel/kiv/kiv-config.tar", "The imported file name."),
       text("key", "", "The encryption key which is used to decrypt secrets in config files.")});
#endif
}

std::unique_ptr<cli::Command> k8sCommand() {
#ifdef KIV_HAVE_K8S
  return NewK8SCommand();
#else
  auto k8s = group("k8s-cluster <subcommand>", "Kubernetes cluster of Drovik.");
  k8s->add(placeholder::command("list", "List all kubernetes cluster of Drovik.", {}));
  k8s->add(placeholder::command("set-address", "Set external address for kubernetes master node.",
                                {text("cluster-ref-id", "", "Cluster Ref ID"),
                                 text("external-address", "", "External Address")}));
  k8s->add(placeholder::command("del-address", "Delete external address for kubernetes master node.",
                                {text("cluster-ref-id", "", "Cluster Ref ID")}));
  return k8s;
#endif
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand(const std::string& version) {
  auto root = group("kiv <subcommand>", "The Drovik Lumtra\n\t(KIV) Command-line tool");
  root->version = version;
#ifdef KIV_HAVE_HOOKS
  root->persistentPreRun = preLoading;
  root->persistentPostRun = postSaving;
#endif
  root->add(initCommand());
  root->add(connectCommand());
  root->add(showCommand());
  root->add(argsCommand());
  root->add(upgradeCommand());
  root->add(exportCommand());
  root->add(importCommand());
  root->add(k8sCommand());
  return root;
}

Status Execute(const std::string& version, const std::string& dir, const std::vector<std::string>& args) {
  auto root = NewRootCommand(version);
  if (auto started = log::prepareLogger(dir); !started) {
    std::cerr << "failed to start the log: " << started.error().message() << "\n";
    return fail(started.error());
  }
  auto ran = cli::executeTree(*root, args, {std::cout, std::cerr, std::cin});
  if (!ran && !ran.error().isExitRequest()) std::cout << ran.error().message() << "\n" << std::flush;
  return ran;
}

}  // namespace kiv
