#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "privsep/frame.hpp"
#include "util/error.hpp"

// The typed messages of the channel and their payloads (privsep/frame.hpp).
namespace kiv::privsep {

// The files the monitor opens for a command on the worker's behalf. The
// worker names one of these, never a path.
enum class HandedFile : std::uint32_t {
  PluginPackage = 1,
  ImportArchive = 2,  // the archive named on import's command line
};
const char* nameOf(HandedFile file);

// A long text goes as TextPiece frames and one closing frame, so that no
// frame passes kMaxFrameBytes; the monitor keeps at most this much of it.
inline constexpr std::size_t kMaxLongText = 64u << 20;
// What of a long text fits in one frame beside the closing frame's fields.
inline constexpr std::size_t kTextPieceBytes = kMaxPayloadBytes - 1024;

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// The action's end as the worker saw it: its status, what it noted for the
// exit status, and the records it leaves for the post-run hook to save.
struct WorkerOutcome {
  bool ok = true;
  std::string errorMessage;
  ErrorKind errorKind = ErrorKind::Other;
  int exitStatus = -1;  // an exit request's status, -1 for none
  bool failureNoted = false;
  ErrorKind notedKind = ErrorKind::Other;
  FieldValues drovik;
  FieldValues amqp;
};

// The frames of one message, TextPiece frames first where `text` is long.
Result<std::vector<Frame>> logLineFrames(std::string_view line);
Result<std::vector<Frame>> outcomeFrames(const WorkerOutcome& outcome);
Result<Frame> descriptorWantedFrame(HandedFile file);

// The closing frames' fields; `pieces` is what TextPiece frames brought.
Result<std::string> parseLogLine(const Frame& frame, std::string pieces);
Result<WorkerOutcome> parseOutcome(const Frame& frame, std::string pieces);
Result<std::string> parseTextPiece(const Frame& frame);
Result<HandedFile> parseDescriptorWanted(const Frame& frame);

// The two configuration files an import read from its archive, as texts
// in the files' own format; root checks them as a save would and writes them.
enum class ImportedKind : std::uint32_t { System = 1, Runtime = 2 };
struct ImportedFiles {
  std::optional<std::string> system, runtime;
};
Result<std::vector<Frame>> importedFileFrames(ImportedKind kind, std::string_view text);
Result<std::pair<ImportedKind, std::string>> parseImportedFile(const Frame& frame, std::string pieces);

// The monitor's answers: the file's size and shown path beside its
// descriptor, or the opening's error.
struct GivenFile {
  std::uint64_t size = 0;
  std::string path;
};
Result<Frame> descriptorGivenFrame(const GivenFile& given);
Result<Frame> descriptorRefusedFrame(const Error& error);
Result<GivenFile> parseDescriptorGiven(const Frame& frame);
Result<Error> parseDescriptorRefused(const Frame& frame);

// Root's records of accepted servers (store/trust_records.hpp): the worker
// asks for them and for one more; the monitor reads and writes the file.
struct TrustEntry {
  std::string origin, fingerprint;
};
Result<Frame> trustWantedFrame();
Result<Frame> trustRecordFrame(const TrustEntry& entry);
Result<TrustEntry> parseTrustRecord(const Frame& frame);
// The records (`exist`, origin -> fingerprint) or the reading's error.
struct TrustAnswer {
  Status status;
  bool exist = false;
  FieldValues byOrigin;
};
Result<Frame> trustAnswerFrame(MessageType type, const TrustAnswer& answer);
Result<TrustAnswer> parseTrustAnswer(const Frame& frame, MessageType type);

}  // namespace kiv::privsep
