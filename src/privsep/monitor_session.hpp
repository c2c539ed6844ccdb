#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "privsep/channel.hpp"
#include "privsep/messages.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace kiv::privsep {

// The stored records a worker's outcome carries.
enum class StoredRecord { Drovik, Amqp };
const char* nameOf(StoredRecord record);

// What the monitor offers one command beyond the log and its outcome.
struct CommandTable {
  std::string command;  // for messages: "connect"
  std::vector<HandedFile> files = {};
  // How many records of accepted servers one run may add to root's: one
  // per origin it talks to. A command with none neither reads nor adds.
  std::size_t trustOrigins = 0;
  // The stored records the command's own action may change. The others
  // stay root's own: a worker that hands back a change to one is lying.
  std::vector<StoredRecord> changes = {};
  // For a command that hands back configuration files read from an
  // archive: root's check and write of them once the worker has ended well.
  std::function<Status(const ImportedFiles&)> adoptImported = {};
};

// What only root may do, as the session asks for it.
class MonitorServices {
 public:
  virtual ~MonitorServices() = default;
  // One whole, checked JSON line for the log file.
  virtual void appendLog(std::string_view line) = 0;
  // The file opened the guarded way, or why it could not be.
  virtual Result<std::pair<Fd, GivenFile>> open(HandedFile file) = 0;
  // Root's records of accepted servers, and one more of them.
  virtual TrustAnswer readTrust() = 0;
  virtual Status recordTrust(const TrustEntry& entry) = 0;
  // The record as root holds it, in the fields the outcome carries.
  virtual FieldValues storedRecord(StoredRecord record) = 0;
};

// The monitor's side of the conversation: each frame the worker sends is
// checked against the running command's table and answered, or the session
// ends with an error (the worker is broken or hostile; nothing it said is
// used). Separate from the socket so that the fuzz target drives it.
class MonitorSession {
 public:
  MonitorSession(CommandTable table, MonitorServices& services)
      : table_(std::move(table)), services_(services) {}

  struct Answer {
    Frame frame;
    Fd descriptor;  // to pass beside the frame, when valid
  };
  // The answer to send back, if any.
  Result<std::optional<Answer>> handle(Channel::Received received);

  bool finished() const { return outcome_.has_value(); }
  const std::optional<WorkerOutcome>& outcome() const { return outcome_; }
  const ImportedFiles& imported() const { return imported_; }
  // Whether root wrote a record of an accepted server for the worker.
  bool trustRecorded() const { return trustRecorded_; }

 private:
  Result<std::optional<Answer>> handleFile(const Frame& frame);
  Result<std::optional<Answer>> handleTrust(const Frame& frame);
  Status handleLog(const Frame& frame);
  Status handleImported(const Frame& frame);
  Status checkUnchangedRecords(const WorkerOutcome& outcome);

  CommandTable table_;
  MonitorServices& services_;
  std::string pending_;
  std::set<HandedFile> handed_;
  std::size_t logBytes_ = 0;
  std::optional<WorkerOutcome> outcome_;
  ImportedFiles imported_;
  std::set<std::string> recordedOrigins_;
  bool trustRecorded_ = false;
};

// Whether `line` is one JSON object on one line, as the logger writes it.
bool isLogRecordLine(std::string_view line);

// More log than any run writes; a worker past it is flooding the disk.
inline constexpr std::size_t kMaxWorkerLogBytes = 256u << 20;

}  // namespace kiv::privsep
