#include "commands/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>

#include "commands/action_outcome.hpp"
#include "commands/password_report.hpp"
#include "commands/scripted_env.hpp"
#include "store/atomic_file.hpp"
#include "store/config_archive.hpp"
#include "store/own_files.hpp"
#include "util/errno_error.hpp"
#include "util/paths.hpp"
#include "util/read_file.hpp"

namespace kiv {
namespace {
struct ArchiveItem {
  std::string content;
  struct stat info {};
};

Result<ArchiveItem> readConfigFile(std::string_view realPath) {
  const std::string shown(realPath);
  auto fd = openRegularFile(paths::resolve(realPath), O_RDONLY, 0, shown, FinalLink::Follow);
  if (!fd) return fail(fd.error());
  ArchiveItem item;
  // Taken from the open descriptor, not the path, so that metadata and content belong to the same
  // file even if the path is replaced meanwhile.
  if (::fstat(fd->get(), &item.info) != 0) return fail(errnoError("stat", shown));
  auto content = readBounded(fd->get(), shown, kMaxConfigFileBytes);
  if (!content) return fail(content.error());
  item.content = std::move(*content);
  return item;
}

Status addConfigFile(store::TarWriter& tar, std::string_view realPath, const std::string& aesKey) {
  auto item = readConfigFile(realPath);
  if (!item) return fail(item.error());
  if (realPath == paths::kSystemConfigFile) {
    auto processed = store::processSystemMasterKey(item->content, aesKey, true);
    if (!processed) return fail(processed.error());
    item->content = std::move(*processed);
  }
  // Import reads no larger entry; encrypting the master key's line with the
  // operator's key makes it longer, so a system file that fits its own
  // reader can make an entry that does not.
  if (auto fits = checkFitsReader(item->content, store::kMaxArchiveEntryBytes,
                                  "the archive's entry " + std::string(realPath));
      !fits)
    return fits;
  return tar.add(std::string(realPath), item->content, item->info);
}

Status exportAction(const cli::Invocation& inv) {
  const std::string key = scripted::secretFrom(inv.mode(), inv.flag("key"), scripted::kArchiveKey);
  if (key.empty()) return fail("empty encryption key specified");
  auto policy = store::DefaultValidatePolicyList;
  policy.push_back(store::kMaxLength);
  // The report is all the operator sees; the run itself still succeeds.
  if (auto checked = checkPasswordPolicy(inv, "encryption key", key, policy); !checked) {
    reportFailure(checked.error(), inv);
    return {};
  }
  const std::string aesKey = store::archiveKeyFrom(key);

  // The archive appears only when complete; an archive already at the path
  // survives a failed export. Its master key is only as strong as the
  // operator's key, so the archive is for its owner's eyes only, whoever owned
  // a file at that path before and wherever a link there points.
  const std::string fileName = inv.flag("file-name");
  if (store::namesOwnFile(paths::onDisk(fileName))) {
    return fail(fmt::format("failed to create file: {} is a file of kiv's own configuration",
                            paths::cleanPath(fileName)));
  }
  auto file = store::AtomicFile::createPrivate(paths::onDisk(fileName), paths::cleanPath(fileName));
  if (!file) return fail(wrapError("failed to create file: ", file.error()));
  auto tar = store::TarWriter::open(file->fd());
  if (!tar) return fail(wrapError("failed to write tar item: ", tar.error()));
  for (auto realPath : std::array{paths::kSystemConfigFile, paths::kRuntimeConfigFile}) {
    if (auto added = addConfigFile(*tar, realPath, aesKey); !added) {
      return fail(wrapError("failed to write tar item: ", added.error()));
    }
  }
  if (auto finished = tar->finish(); !finished)
    return fail(wrapError("failed to close tar file: ", finished.error()));
  if (auto committed = file->commit(); !committed)
    return fail(wrapError("failed to close file: ", committed.error()));
  return {};
}
}  // namespace

std::unique_ptr<cli::Command> NewExportCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "export";
  cmd->shortHelp = "Export Lumtra configuration";
  cmd->flags = {
      {"file-name", 0, false, std::string(store::kDefaultArchive), "The exported file name."},
      {"key", 0, false, "", "The encryption key which is used to encrypt secrets in config files."},
      {"force", 0, true, "false", "Ignore password complexity validation for encryption key."},
  };
  cmd->action = exportAction;
  return cmd;
}

}  // namespace kiv
