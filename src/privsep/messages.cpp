/*
 * Turns what the worker and the monitor tell each other into frames and back, checking what
 * arrives before it becomes a typed value. A builder and the parser of the same message walk the
 * fields in one fixed order, so the two have to change together. A text too long for one frame is
 * cut by splitLong; the receiver gathers what parseTextPiece returns and hands it to the closing
 * frame's parser, which puts it before that frame's own text. No state is kept here:
 * MonitorSession holds the gathered pieces between frames.
 */
#include "privsep/messages.hpp"

#include <fmt/format.h>

#include "util/read_file.hpp"

namespace kiv::privsep {
namespace {

// The highest kind that kindFrom lets through; one numbered above Temporary is refused until this
// bound moves with it.
constexpr std::uint32_t kMaxKind = static_cast<std::uint32_t>(ErrorKind::Temporary);
// More than any record has fields.
constexpr std::uint32_t kMaxFields = 256;

// Each parser calls this before it reads a field, because the payload itself does not say which
// layout it has.
Status expect(const Frame& frame, MessageType type) {
  if (frame.type != type)
    return fail(fmt::format("a message of type {} where {} was expected",
                            static_cast<std::uint32_t>(frame.type), static_cast<std::uint32_t>(type)));
  return {};
}

// The range is checked on the raw number, before the cast, so that no value above kMaxKind becomes
// an ErrorKind.
Result<ErrorKind> kindFrom(PayloadReader& reader) {
  auto value = reader.u32();
  if (!value) return fail(value.error());
  if (*value > kMaxKind) return fail(fmt::format("a message names the unknown error kind {}", *value));
  return static_cast<ErrorKind>(*value);
}

// The pieces of `text` that do not fit beside the closing frame, and what remains.
std::pair<std::vector<Frame>, std::string_view> splitLong(std::string_view text) {
  std::vector<Frame> frames;
  // A text of exactly kTextPieceBytes makes no piece and stays whole for the closing frame; one of
  // twice that plus 10 bytes makes two pieces and leaves 10. Cuts fall on bytes, not characters,
  // so a single piece may end inside a UTF-8 sequence.
  while (text.size() > kTextPieceBytes) {
    frames.push_back(*PayloadWriter().text(text.substr(0, kTextPieceBytes)).frame(MessageType::TextPiece));
    text.remove_prefix(kTextPieceBytes);
  }
  // What remains is a view into the caller's text, which must outlive the building of the closing
  // frame.
  return {std::move(frames), text};
}

// The count goes first because fieldsFrom needs it to know where one record ends and the next
// begins.
void putFields(PayloadWriter& writer, const FieldValues& fields) {
  writer.u32(static_cast<std::uint32_t>(fields.size()));
  for (const auto& [name, value] : fields) writer.text(name).text(value);
}

Result<FieldValues> fieldsFrom(PayloadReader& reader) {
  auto count = reader.u32();
  if (!count) return fail(count.error());
  // Checked before the loop, so that the sender's number alone cannot set how many rounds it runs:
  // 256 passes, 257 fails.
  if (*count > kMaxFields) return fail(fmt::format("a message carries {} fields of a record", *count));
  FieldValues fields;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = reader.text();
    if (!name) return fail(name.error());
    auto value = reader.text();
    if (!value) return fail(value.error());
    // Order and repeated names are kept as sent; checkUnchangedRecords compares the whole list
    // with root's.
    fields.emplace_back(std::move(*name), std::move(*value));
  }
  return fields;
}

Result<std::string> joined(std::string pieces, std::string_view last) {
  // Measured before appending, so an oversized text is never put together; a sum of exactly
  // kMaxLongText still passes.
  if (pieces.size() + last.size() > kMaxLongText)
    return fail(fmt::format("a text of the worker is longer than {} bytes", kMaxLongText));
  pieces.append(last);
  return pieces;
}

}  // namespace

const char* nameOf(HandedFile file) {
  switch (file) {
    case HandedFile::PluginPackage:
      return "the plugin package";
    case HandedFile::ImportArchive:
      return "the archive to import";
  }
  // Reached only by a number cast to HandedFile that matches no enumerator.
  return "an unknown file";
}

Result<std::vector<Frame>> logLineFrames(std::string_view line) {
  auto [frames, rest] = splitLong(line);
  auto last = PayloadWriter().text(rest).frame(MessageType::LogLine);
  if (!last) return fail(last.error());
  // The closing frame has to come last, since its arrival tells the receiver that the text is
  // complete. An empty line still yields this one frame.
  frames.push_back(std::move(*last));
  return frames;
}

Result<std::vector<Frame>> outcomeFrames(const WorkerOutcome& outcome) {
  auto [frames, rest] = splitLong(outcome.errorMessage);
  PayloadWriter writer;
  writer.u32(outcome.ok ? 1 : 0).text(rest).u32(static_cast<std::uint32_t>(outcome.errorKind));
  // Shifted by one because the field is unsigned: -1 (no exit request) goes as 0, status 0 as 1
  // and status 1 as 2.
  writer.u32(static_cast<std::uint32_t>(outcome.exitStatus + 1)).u32(outcome.failureNoted ? 1 : 0);
  writer.u32(static_cast<std::uint32_t>(outcome.notedKind));
  putFields(writer, outcome.drovik);
  putFields(writer, outcome.amqp);
  auto last = writer.frame(MessageType::Outcome);
  if (!last) return fail(last.error());
  frames.push_back(std::move(*last));
  return frames;
}

Result<std::vector<Frame>> importedFileFrames(ImportedKind kind, std::string_view text) {
  auto [frames, rest] = splitLong(text);
  auto last =
      PayloadWriter().u32(static_cast<std::uint32_t>(kind)).text(rest).frame(MessageType::ImportedFile);
  if (!last) return fail(last.error());
  frames.push_back(std::move(*last));
  return frames;
}

Result<std::pair<ImportedKind, std::string>> parseImportedFile(const Frame& frame, std::string pieces) {
  if (auto s = expect(frame, MessageType::ImportedFile); !s) return fail(s.error());
  PayloadReader reader(frame.payload);
  auto kind = reader.u32();
  if (!kind) return fail(kind.error());
  // The accepted kinds are listed one by one, so a new ImportedKind has to be added here before a
  // worker can send it.
  if (*kind != static_cast<std::uint32_t>(ImportedKind::System) &&
      *kind != static_cast<std::uint32_t>(ImportedKind::Runtime))
    return fail(fmt::format("the worker sent the unknown imported file {}", *kind));
  auto text = reader.text();
  if (!text) return fail(text.error());
  if (auto end = reader.end(); !end) return fail(end.error());
  // No longer than root's reader takes the file, so that root neither
  // parses more than it ever reads nor writes a file it would refuse.
  if (pieces.size() + text->size() > kMaxConfigFileBytes)
    return fail(
        fmt::format("the worker handed back a configuration file longer than {} bytes", kMaxConfigFileBytes));
  auto whole = joined(std::move(pieces), *text);
  if (!whole) return fail(whole.error());
  return std::pair{static_cast<ImportedKind>(*kind), std::move(*whole)};
}

Result<Frame> descriptorWantedFrame(HandedFile file) {
  return PayloadWriter().u32(static_cast<std::uint32_t>(file)).frame(MessageType::DescriptorWanted);
}

Result<std::string> parseTextPiece(const Frame& frame) {
  if (auto s = expect(frame, MessageType::TextPiece); !s) return fail(s.error());
  PayloadReader reader(frame.payload);
  auto text = reader.text();
  if (!text) return fail(text.error());
  if (auto end = reader.end(); !end) return fail(end.error());
  return text;
}

// The line's content is not judged here; MonitorSession puts the joined text through
// isLogRecordLine.
Result<std::string> parseLogLine(const Frame& frame, std::string pieces) {
  if (auto s = expect(frame, MessageType::LogLine); !s) return fail(s.error());
  PayloadReader reader(frame.payload);
  auto text = reader.text();
  if (!text) return fail(text.error());
  if (auto end = reader.end(); !end) return fail(end.error());
  return joined(std::move(pieces), *text);
}

Result<WorkerOutcome> parseOutcome(const Frame& frame, std::string pieces) {
  if (auto s = expect(frame, MessageType::Outcome); !s) return fail(s.error());
  PayloadReader reader(frame.payload);
  WorkerOutcome outcome;
  // From here on the reads mirror the writes of outcomeFrames. Flags must be exactly 0 or 1, so a
  // payload read out of step tends to fail early.
  auto ok = reader.u32();
  if (!ok || *ok > 1) return fail("a message of the worker has no valid status");
  outcome.ok = *ok == 1;
  auto message = reader.text();
  if (!message) return fail(message.error());
  auto text = joined(std::move(pieces), *message);
  if (!text) return fail(text.error());
  outcome.errorMessage = std::move(*text);
  auto kind = kindFrom(reader);
  if (!kind) return fail(kind.error());
  outcome.errorKind = *kind;
  auto exit = reader.u32();
  // The bound keeps the status between -1 and 255 once the shift is undone: 0 becomes -1, 256
  // becomes 255, 257 is refused.
  if (!exit || *exit > 256) return fail("a message of the worker has no valid exit status");
  outcome.exitStatus = static_cast<int>(*exit) - 1;
  auto noted = reader.u32();
  if (!noted || *noted > 1) return fail("a message of the worker has no valid failure note");
  outcome.failureNoted = *noted == 1;
  auto notedKind = kindFrom(reader);
  if (!notedKind) return fail(notedKind.error());
  outcome.notedKind = *notedKind;
  auto drovik = fieldsFrom(reader);
  if (!drovik) return fail(drovik.error());
  outcome.drovik = std::move(*drovik);
  auto amqp = fieldsFrom(reader);
  if (!amqp) return fail(amqp.error());
  outcome.amqp = std::move(*amqp);
  if (auto end = reader.end(); !end) return fail(end.error());
  return outcome;
}

Result<HandedFile> parseDescriptorWanted(const Frame& frame) {
  if (auto s = expect(frame, MessageType::DescriptorWanted); !s) return fail(s.error());
  PayloadReader reader(frame.payload);
  auto file = reader.u32();
  if (!file) return fail(file.error());
  if (auto end = reader.end(); !end) return fail(end.error());
  // A new HandedFile needs an entry here and in nameOf, or the request for it is refused.
  if (*file != static_cast<std::uint32_t>(HandedFile::PluginPackage) &&
      *file != static_cast<std::uint32_t>(HandedFile::ImportArchive))
    return fail(fmt::format("the worker asked for the unknown file {}", *file));
  return static_cast<HandedFile>(*file);
}

// The type is the whole message; the monitor refuses this frame if it carries any payload.
Result<Frame> trustWantedFrame() { return PayloadWriter().frame(MessageType::TrustWanted); }

Result<Frame> trustRecordFrame(const TrustEntry& entry) {
  return PayloadWriter().text(entry.origin).text(entry.fingerprint).frame(MessageType::TrustRecord);
}

// Only the form is checked here. Repeated origins and their number are the session's to refuse.
Result<TrustEntry> parseTrustRecord(const Frame& frame) {
  if (auto s = expect(frame, MessageType::TrustRecord); !s) return fail(s.error());
  PayloadReader reader(frame.payload);
  auto origin = reader.text();
  if (!origin) return fail(origin.error());
  auto fingerprint = reader.text();
  if (!fingerprint) return fail(fingerprint.error());
  if (auto end = reader.end(); !end) return fail(end.error());
  return TrustEntry{std::move(*origin), std::move(*fingerprint)};
}

Result<Frame> trustAnswerFrame(MessageType type, const TrustAnswer& answer) {
  PayloadWriter writer;
  writer.u32(answer.status ? 1 : 0);
  // An answer is a single frame with no pieces before it, so the error text is cut to half a
  // piece, which leaves room for the records after it.
  writer.text(answer.status ? std::string() : answer.status.error().message().substr(0, kTextPieceBytes / 2));
  // A success still writes an empty text and a kind, to keep the layout the same in both cases.
  writer.u32(static_cast<std::uint32_t>(answer.status ? ErrorKind::Other : answer.status.error().kind()));
  writer.u32(answer.exist ? 1 : 0);
  putFields(writer, answer.byOrigin);
  return writer.frame(type);
}

Result<TrustAnswer> parseTrustAnswer(const Frame& frame, MessageType type) {
  if (auto s = expect(frame, type); !s) return fail(s.error());
  PayloadReader reader(frame.payload);
  TrustAnswer answer;
  auto ok = reader.u32();
  if (!ok || *ok > 1) return fail("a message of the monitor has no valid status");
  auto text = reader.text();
  if (!text) return fail(text.error());
  auto kind = kindFrom(reader);
  if (!kind) return fail(kind.error());
  // Text and kind are read either way to reach the fields behind them, but count only when the
  // status is 0.
  if (*ok == 0) answer.status = fail(Error(std::move(*text)).withKind(*kind));
  auto exist = reader.u32();
  if (!exist || *exist > 1) return fail("a message of the monitor has no valid records");
  answer.exist = *exist == 1;
  auto entries = fieldsFrom(reader);
  if (!entries) return fail(entries.error());
  answer.byOrigin = std::move(*entries);
  if (auto end = reader.end(); !end) return fail(end.error());
  return answer;
}

Result<Frame> descriptorGivenFrame(const GivenFile& given) {
  // The size travels as two 32-bit halves, high first: 5 GiB (5368709120) goes as 1 and
  // 1073741824. The descriptor is not in the payload; it is passed beside the frame.
  return PayloadWriter()
      .u32(static_cast<std::uint32_t>(given.size >> 32))
      .u32(static_cast<std::uint32_t>(given.size))
      .text(given.path)
      .frame(MessageType::DescriptorGiven);
}

Result<Frame> descriptorRefusedFrame(const Error& error) {
  // The message is cut because a refusal, too, has no pieces to carry a longer one.
  return PayloadWriter()
      .text(error.message().substr(0, kTextPieceBytes))
      .u32(static_cast<std::uint32_t>(error.kind()))
      .frame(MessageType::DescriptorRefused);
}

Result<GivenFile> parseDescriptorGiven(const Frame& frame) {
  if (auto s = expect(frame, MessageType::DescriptorGiven); !s) return fail(s.error());
  PayloadReader reader(frame.payload);
  auto high = reader.u32();
  auto low = reader.u32();
  if (!high || !low) return fail("a message of the monitor has no size");
  auto path = reader.text();
  if (!path) return fail(path.error());
  if (auto end = reader.end(); !end) return fail(end.error());
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return GivenFile{(static_cast<std::uint64_t>(*high) << 32) | *low, std::move(*path)};
}

// A good result holds the monitor's error for the file; a failed one means the frame itself could
// not be read. Callers must keep the two apart.
Result<Error> parseDescriptorRefused(const Frame& frame) {
  if (auto s = expect(frame, MessageType::DescriptorRefused); !s) return fail(s.error());
  PayloadReader reader(frame.payload);
  auto text = reader.text();
  if (!text) return fail(text.error());
  auto kind = kindFrom(reader);
  if (!kind) return fail(kind.error());
  if (auto end = reader.end(); !end) return fail(end.error());
  return Error(std::move(*text)).withKind(*kind);
}

}  // namespace kiv::privsep
