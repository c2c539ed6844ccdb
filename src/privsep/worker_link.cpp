/*
 * Gives a command the same results whether it runs in one process or in the confined worker. Each
 * method first looks at channel_: while it is null, reads and trust writes go straight to the
 * store or the plugin code, and handBackImported fails. With a channel, a request frame goes out
 * and the next message received is taken as its answer, so exchanges must not overlap. Imported
 * files go one way, with no answer awaited.
 */
#include "privsep/worker_link.hpp"

#include <sys/stat.h>

#include "privsep/messages.hpp"
#include "store/config_archive.hpp"
#include "util/paths.hpp"

namespace kiv::privsep {

namespace {

// Takes the request as a Result so that callers can pass a frame builder's return value directly;
// a frame that could not be built fails here before anything is sent.
Result<TrustAnswer> askTrust(const Channel& channel, const Result<Frame>& request, MessageType answerType) {
  if (!request) return fail(request.error());
  if (auto sent = channel.send(*request); !sent) return fail(sent.error());
  auto answer = channel.receive();
  if (!answer) return fail(answer.error());
  return parseTrustAnswer(answer->frame, answerType);
}

}  // namespace

Result<store::TrustRecords> WorkerLink::trustRecords() const {
  if (channel_ == nullptr) return store::TrustRecords::read();
  auto answer = askTrust(*channel_, trustWantedFrame(), MessageType::TrustGiven);
  if (!answer) return fail(answer.error());
  // The exchange can succeed and still carry the monitor's own failure to read the records, so
  // both are checked.
  if (!answer->status) return fail(answer->status.error());
  store::TrustRecords::ByOrigin byOrigin;
  for (auto& [origin, fingerprint] : answer->byOrigin) byOrigin[origin] = fingerprint;
  return store::TrustRecords::of(answer->exist, std::move(byOrigin));
}

Status WorkerLink::recordTrust(std::string_view origin, std::string_view fingerprint) const {
  if (channel_ == nullptr) return store::TrustRecords::record(origin, fingerprint);
  auto answer = askTrust(*channel_, trustRecordFrame({std::string(origin), std::string(fingerprint)}),
                         MessageType::TrustRecorded);
  if (!answer) return fail(answer.error());
  return answer->status;
}

namespace {

// A regular file the monitor opened for this command, or the opening's error.
Result<std::pair<Fd, GivenFile>> askFile(const Channel& channel, HandedFile file) {
  auto wanted = descriptorWantedFrame(file);
  if (!wanted) return fail(wanted.error());
  if (auto sent = channel.send(*wanted); !sent) return fail(sent.error());
  auto answer = channel.receive();
  if (!answer) return fail(answer.error());
  // A refusal carries the monitor's error from opening the file, which is returned as this call's
  // own.
  if (answer->frame.type == MessageType::DescriptorRefused) {
    auto refused = parseDescriptorRefused(answer->frame);
    if (!refused) return fail(refused.error());
    return fail(*refused);
  }
  auto given = parseDescriptorGiven(answer->frame);
  if (!given) return fail(given.error());
  struct stat st {};
  // The descriptor is tested first, so fstat never runs on a missing one.
  if (!answer->descriptor || ::fstat(answer->descriptor.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(std::string("the monitor handed over no regular file for ") + nameOf(file));
  return std::pair{std::move(answer->descriptor), std::move(*given)};
}

}  // namespace

Result<Fd> WorkerLink::importArchive(const std::string& fileName) const {
  if (channel_ == nullptr) return store::openArchiveFile(paths::onDisk(fileName), paths::cleanPath(fileName));
  // The name is not sent: the monitor opens the file that its own copy of the command line names.
  auto file = askFile(*channel_, HandedFile::ImportArchive);
  if (!file) return fail(file.error());
  return std::move(file->first);
}

Status WorkerLink::handBackImported(const std::string& system, const std::string& runtime) const {
  if (channel_ == nullptr) return fail("no monitor to hand the imported files to");
  // Pointers keep the two texts from being copied into the list.
  for (const auto& [kind, text] :
       {std::pair{ImportedKind::System, &system}, {ImportedKind::Runtime, &runtime}}) {
    auto frames = importedFileFrames(kind, *text);
    if (!frames) return fail(frames.error());
    for (const Frame& frame : *frames) {
      // Stops at the first failed send; frames already sent are not taken back.
      if (auto sent = channel_->send(frame); !sent) return sent;
    }
  }
  return {};
}

Result<drovik::PluginPackage> WorkerLink::pluginPackage() const {
  if (channel_ == nullptr) return drovik::OpenInstalledPluginPackage();
  auto file = askFile(*channel_, HandedFile::PluginPackage);
  if (!file) return fail(file.error());
  drovik::PluginPackage package;
  package.file = std::move(file->first);
  package.size = file->second.size;
  package.path = std::move(file->second.path);
  // The monitor only opens the package; its manifest is read here, through the received
  // descriptor.
  if (auto read = drovik::ReadPluginManifest(package); !read) return fail(read.error());
  return package;
}

}  // namespace kiv::privsep
