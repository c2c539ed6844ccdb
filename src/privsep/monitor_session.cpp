#include "privsep/monitor_session.hpp"

#include <fmt/format.h>

#include "util/peer_json.hpp"

#include <algorithm>

namespace kiv::privsep {

namespace {

// Far more values than a record of the logger holds.
constexpr std::uint64_t kMaxLogRecordValues = 100'000;

}  // namespace

bool isLogRecordLine(std::string_view line) {
  if (line.size() < 3 || line.front() != '{' || !line.ends_with("}\n")) return false;
  const std::string_view record = line.substr(0, line.size() - 1);
  // The logger escapes every control character, DEL and the C1 controls;
  // a raw one here, a line break above all, would make records of the
  // worker's choosing or act on a terminal that shows the log.
  for (std::size_t i = 0; i < record.size(); ++i) {
    const auto byte = static_cast<unsigned char>(record[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    if (byte == 0xc2 && i + 1 < record.size() && static_cast<unsigned char>(record[i + 1]) <= 0x9f)
      return false;
  }
  // One object and nothing after it, its strings valid UTF-8; the check
  // builds nothing, so a long or deeply nested line costs its bytes.
  return !checkPeerJson({record, "the worker's log", kMaxLogRecordValues}).has_value();
}

namespace {

// As the worker builds it from the action's status: a success carries no
// error, a failure its error's text or an exit request other than 0. A
// worker that says otherwise would make a failed run look like a good one.
// The only exit request a command in the worker makes: its failure is said.
constexpr int kFailureSaidStatus = 1;

Status statusAgreesWithError(const WorkerOutcome& outcome) {
  if (outcome.ok) {
    if (!outcome.errorMessage.empty() || outcome.exitStatus >= 0)
      return fail("the worker's outcome claims success and carries an error");
    return {};
  }
  if (outcome.exitStatus == 0) return fail("the worker's outcome claims a failure with exit status 0");
  // A failure already said asks for 1; any other status (a usage error's,
  // the temporary one that scripts retry on) is the monitor's to decide.
  if (outcome.exitStatus > kFailureSaidStatus)
    return fail(fmt::format("the worker's outcome asks for exit status {}, which no command asks for",
                            outcome.exitStatus));
  if (outcome.exitStatus < 0 && outcome.errorMessage.empty())
    return fail("the worker's outcome claims a failure without an error");
  return {};
}

}  // namespace

Result<std::optional<MonitorSession::Answer>> MonitorSession::handle(Channel::Received received) {
  const Frame& frame = received.frame;
  if (received.descriptor) return fail("the worker sent a descriptor, which it never does");
  if (outcome_) return fail("the worker sent a message after its outcome");
  if (!pending_.empty() && frame.type != MessageType::TextPiece && frame.type != MessageType::LogLine &&
      frame.type != MessageType::ImportedFile && frame.type != MessageType::Outcome) {
    return fail("the worker broke off a long text");
  }
  switch (frame.type) {
    case MessageType::TextPiece: {
      auto piece = parseTextPiece(frame);
      if (!piece) return fail(piece.error());
      if (pending_.size() + piece->size() > kMaxLongText)
        return fail(fmt::format("a text of the worker is longer than {} bytes", kMaxLongText));
      pending_ += *piece;
      return std::nullopt;
    }
    case MessageType::LogLine:
      if (auto logged = handleLog(frame); !logged) return fail(logged.error());
      return std::nullopt;
    case MessageType::ImportedFile:
      if (auto taken = handleImported(frame); !taken) return fail(taken.error());
      return std::nullopt;
    case MessageType::DescriptorWanted:
      return handleFile(frame);
    case MessageType::TrustWanted:
    case MessageType::TrustRecord:
      return handleTrust(frame);
    case MessageType::Outcome: {
      auto outcome = parseOutcome(frame, std::exchange(pending_, {}));
      if (!outcome) return fail(outcome.error());
      if (auto agrees = statusAgreesWithError(*outcome); !agrees) return fail(agrees.error());
      if (auto kept = checkUnchangedRecords(*outcome); !kept) return fail(kept.error());
      outcome_ = std::move(*outcome);
      return std::nullopt;
    }
    case MessageType::DescriptorGiven:
    case MessageType::DescriptorRefused:
    case MessageType::TrustGiven:
    case MessageType::TrustRecorded:
      break;
  }
  return fail(fmt::format("the worker sent a message of type {}, which only the monitor sends",
                          static_cast<std::uint32_t>(frame.type)));
}

const char* nameOf(StoredRecord record) {
  switch (record) {
    case StoredRecord::Drovik:
      return "Drovik";
    case StoredRecord::Amqp:
      return "Amqp";
  }
  return "an unknown";
}

Status MonitorSession::checkUnchangedRecords(const WorkerOutcome& outcome) {
  for (const auto& [record, handed] :
       {std::pair{StoredRecord::Drovik, &outcome.drovik}, {StoredRecord::Amqp, &outcome.amqp}}) {
    if (std::find(table_.changes.begin(), table_.changes.end(), record) != table_.changes.end()) continue;
    if (*handed != services_.storedRecord(record))
      return fail(fmt::format("the worker handed back a changed {} record, which {} does not change",
                              nameOf(record), table_.command));
  }
  return {};
}

Status MonitorSession::handleLog(const Frame& frame) {
  auto line = parseLogLine(frame, std::exchange(pending_, {}));
  if (!line) return fail(line.error());
  if (!isLogRecordLine(*line)) return fail("the worker sent a log record that is not one JSON line");
  logBytes_ += line->size();
  if (logBytes_ > kMaxWorkerLogBytes)
    return fail(fmt::format("the worker sent more than {} MiB of log", kMaxWorkerLogBytes >> 20));
  services_.appendLog(*line);
  return {};
}

Status MonitorSession::handleImported(const Frame& frame) {
  if (!table_.adoptImported)
    return fail(fmt::format("the worker handed back configuration files, which {} does not", table_.command));
  auto file = parseImportedFile(frame, std::exchange(pending_, {}));
  if (!file) return fail(file.error());
  std::optional<std::string>& slot =
      file->first == ImportedKind::System ? imported_.system : imported_.runtime;
  if (slot) return fail("the worker handed back the same configuration file twice");
  slot = std::move(file->second);
  return {};
}

Result<std::optional<MonitorSession::Answer>> MonitorSession::handleTrust(const Frame& frame) {
  if (table_.trustOrigins == 0)
    return fail(
        fmt::format("the worker asked for root's accepted servers, which {} does not use", table_.command));
  if (frame.type == MessageType::TrustWanted) {
    if (!frame.payload.empty()) return fail("a message has bytes past its last field");
    auto answer = trustAnswerFrame(MessageType::TrustGiven, services_.readTrust());
    if (!answer) return fail(answer.error());
    return Answer{std::move(*answer), Fd()};
  }
  auto entry = parseTrustRecord(frame);
  if (!entry) return fail(entry.error());
  // An honest run records at most the certificate of each peer it talked
  // to, once; more would fill root's records with origins of the worker's
  // choosing.
  if (!recordedOrigins_.insert(entry->origin).second)
    return fail("the worker recorded an accepted server twice for one origin");
  if (recordedOrigins_.size() > table_.trustOrigins)
    return fail(fmt::format("the worker recorded accepted servers for more origins than {} talks to",
                            table_.command));
  // The store checks the origin and the fingerprint before it writes.
  TrustAnswer recorded{services_.recordTrust(*entry), false, {}};
  if (recorded.status) trustRecorded_ = true;
  auto answer = trustAnswerFrame(MessageType::TrustRecorded, recorded);
  if (!answer) return fail(answer.error());
  return Answer{std::move(*answer), Fd()};
}

Result<std::optional<MonitorSession::Answer>> MonitorSession::handleFile(const Frame& frame) {
  auto file = parseDescriptorWanted(frame);
  if (!file) return fail(file.error());
  if (std::find(table_.files.begin(), table_.files.end(), *file) == table_.files.end())
    return fail(fmt::format("the worker asked for {}, which {} does not use", nameOf(*file), table_.command));
  if (!handed_.insert(*file).second) return fail(fmt::format("the worker asked twice for {}", nameOf(*file)));
  auto opened = services_.open(*file);
  if (!opened) {
    auto refused = descriptorRefusedFrame(opened.error());
    if (!refused) return fail(refused.error());
    return Answer{std::move(*refused), Fd()};
  }
  auto given = descriptorGivenFrame(opened->second);
  if (!given) return fail(given.error());
  return Answer{std::move(*given), std::move(opened->first)};
}

}  // namespace kiv::privsep
