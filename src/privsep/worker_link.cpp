#include "privsep/worker_link.hpp"

#include <sys/stat.h>

#include "privsep/messages.hpp"

namespace kiv::privsep {

namespace {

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

Result<drovik::PluginPackage> WorkerLink::pluginPackage() const {
  if (channel_ == nullptr) return drovik::OpenInstalledPluginPackage();
  auto wanted = descriptorWantedFrame(HandedFile::PluginPackage);
  if (!wanted) return fail(wanted.error());
  if (auto sent = channel_->send(*wanted); !sent) return fail(sent.error());
  auto answer = channel_->receive();
  if (!answer) return fail(answer.error());
  if (answer->frame.type == MessageType::DescriptorRefused) {
    auto refused = parseDescriptorRefused(answer->frame);
    if (!refused) return fail(refused.error());
    return fail(*refused);
  }
  auto given = parseDescriptorGiven(answer->frame);
  if (!given) return fail(given.error());
  struct stat st {};
  if (!answer->descriptor || ::fstat(answer->descriptor.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("the monitor handed over no regular file for the plugin package");
  drovik::PluginPackage package;
  package.file = std::move(answer->descriptor);
  package.size = given->size;
  package.path = std::move(given->path);
  if (auto read = drovik::ReadPluginManifest(package); !read) return fail(read.error());
  return package;
}

}  // namespace kiv::privsep
