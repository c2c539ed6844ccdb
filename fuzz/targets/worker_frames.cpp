// The monitor's reader of what its worker sends: the input is one byte that
// picks the command (even: connect, which may have the plugin package; odd:
// import, which may have its archive and hands back two files), then a
// sequence of datagrams (a two-byte length, then that many bytes), each
// decoded as a frame and handed to one session of that command, as the
// monitor does until the first refusal or the outcome. What an import hands
// back then goes through root's check of it, as after a worker that ended well.
#include <fcntl.h>
#include <unistd.h>

#include "commands/import.hpp"
#include "fuzz/fuzz_support.hpp"
#include "model/records.hpp"
#include "privsep/monitor_session.hpp"
#include "privsep/record_fields.hpp"

namespace {

class Services : public kiv::privsep::MonitorServices {
 public:
  void appendLog(std::string_view line) override {
    if (!kiv::privsep::isLogRecordLine(line)) kiv::fuzz::broken("a log line passed that is not one record");
  }
  kiv::Result<std::pair<kiv::Fd, kiv::privsep::GivenFile>> open(kiv::privsep::HandedFile) override {
    if (++opened > 1) kiv::fuzz::broken("a file was handed over twice");
    return std::pair{kiv::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
                     kiv::privsep::GivenFile{0, "/dev/null"}};
  }
  kiv::privsep::TrustAnswer readTrust() override { return {}; }
  kiv::Status recordTrust(const kiv::privsep::TrustEntry&) override {
    if (++recorded > 2) kiv::fuzz::broken("more accepted servers recorded than connect talks to");
    return {};
  }
  kiv::privsep::FieldValues storedRecord(kiv::privsep::StoredRecord) override { return {}; }
  int opened = 0;
  int recorded = 0;
};

kiv::privsep::CommandTable tableFor(std::uint8_t pick) {
  using kiv::privsep::StoredRecord;
  if (pick % 2 == 0)
    return {.command = "connect",
            .files = {kiv::privsep::HandedFile::PluginPackage},
            .trustOrigins = 2,
            .changes = {StoredRecord::Drovik}};
  kiv::privsep::CommandTable import{.command = "import",
                                    .files = {kiv::privsep::HandedFile::ImportArchive},
                                    .changes = {StoredRecord::Drovik, StoredRecord::Amqp}};
  // Only root's check; the write is the store's, on files this target has not.
  import.adoptImported = [](const kiv::privsep::ImportedFiles&) { return kiv::Status{};
};
return import;
}  // namespace

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Services services;
  const kiv::privsep::CommandTable table = tableFor(data[0]);
  const bool imports = static_cast<bool>(table.adoptImported);
  kiv::privsep::MonitorSession session(table, services);
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (rest.size() >= 2) {
    const std::size_t length = std::min<std::size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
    auto frame = kiv::privsep::decodeFrame(rest.subspan(2, length));
    rest = rest.subspan(2 + length);
    if (!frame) return 0;
    auto answer = session.handle({std::move(*frame), kiv::Fd()});
    if (!answer) return 0;
    if (!imports && (session.imported().system || session.imported().runtime))
      kiv::fuzz::broken("connect took files handed back");
    if (session.finished()) {
      const auto& outcome = *session.outcome();
      if (outcome.exitStatus < -1 || outcome.exitStatus > 255)
        kiv::fuzz::broken("an exit status out of range");
      if (imports) {
        kiv::store::ConfigService config;
        (void)kiv::checkImportedFiles(session.imported(), config);
        return 0;
      }
      if (!outcome.ok && outcome.exitStatus < 0 && outcome.errorMessage.empty())
        kiv::fuzz::broken("a failure without an error");
      if (!imports && !outcome.amqp.empty()) kiv::fuzz::broken("connect took a changed Amqp record");
      // What the monitor then does with the records must not crash either.
      (void)kiv::privsep::recordFrom<kiv::model::Drovik>(outcome.drovik);
      (void)kiv::privsep::recordFrom<kiv::model::Amqp>(outcome.amqp);
    }
  }
  return 0;
}
