// The monitor's reader of what its worker sends: the input is a sequence of
// datagrams (a two-byte length, then that many bytes), each decoded as a
// frame and handed to one session of a command that may have the plugin
// package, as the monitor does until the first refusal or the outcome.
#include <fcntl.h>
#include <unistd.h>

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
  kiv::Status recordTrust(const kiv::privsep::TrustEntry&) override { return {}; }
  int opened = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Services services;
  kiv::privsep::MonitorSession session({"connect", {kiv::privsep::HandedFile::PluginPackage}, true},
                                       services);
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= 2) {
    const std::size_t length = std::min<std::size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
    auto frame = kiv::privsep::decodeFrame(rest.subspan(2, length));
    rest = rest.subspan(2 + length);
    if (!frame) return 0;
    auto answer = session.handle({std::move(*frame), kiv::Fd()});
    if (!answer) return 0;
    if (session.finished()) {
      const auto& outcome = *session.outcome();
      if (outcome.exitStatus < -1 || outcome.exitStatus > 255)
        kiv::fuzz::broken("an exit status out of range");
      // What the monitor then does with the records must not crash either.
      (void)kiv::privsep::recordFrom<kiv::model::Drovik>(outcome.drovik);
      (void)kiv::privsep::recordFrom<kiv::model::Amqp>(outcome.amqp);
    }
  }
  return 0;
}
