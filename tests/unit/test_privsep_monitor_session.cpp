/*
 * Drives a MonitorSession with frames as a worker would send them and checks what it answers,
 * refuses and passes on. The command table given to a session says which files, record changes and
 * trust origins its command may use, and the frames are judged against it. RecordingServices takes
 * the place of the log, the files and the stored records, and notes what reaches it. A session
 * keeps state between frames, such as a long text still arriving, files already handed out and the
 * outcome, so the order of the frames matters and each scenario starts with a fresh session.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "model/records.hpp"
#include "privsep/monitor_session.hpp"
#include "privsep/record_fields.hpp"
#include "util/read_file.hpp"

namespace kiv::privsep {
namespace {

// Notes what the session asks of the monitor's side. Opening a file, reading trust and recording
// trust all raise `opened`, so a count of 0 shows that a frame was refused before any of them was
// tried. Looking up a stored record is not counted.
class RecordingServices : public MonitorServices {
 public:
  void appendLog(std::string_view line) override { lines.emplace_back(line); }
  Result<std::pair<Fd, GivenFile>> open(HandedFile) override {
    // Counted before the error is returned, so a failed opening counts too.
    ++opened;
    if (!openError.empty()) return fail(openError);
    // The descriptor is real, while the size and path are fixed values that a test can find again
    // in the answer frame.
    return std::pair{Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
                     GivenFile{12, "/opt/tarsel/kiv/plugin.zip"}};
  }
  TrustAnswer readTrust() override {
    ++opened;
    return {};
  }
  Status recordTrust(const TrustEntry& entry) override {
    ++opened;
    recorded.push_back(entry.origin);
    return {};
  }
  FieldValues storedRecord(StoredRecord record) override {
    // A record other than Drovik is reported as empty, and so is Drovik until a test fills
    // storedDrovik.
    return record == StoredRecord::Drovik ? storedDrovik : FieldValues{};
  }
  std::vector<std::string> recorded;
  FieldValues storedDrovik;
  std::vector<std::string> lines;
  int opened = 0;
  std::string openError;
};

// The closing line break is part of a record: the session gets it and passes it on to appendLog.
const std::string kRecord = "{\"level\":\"info\",\"msg\":\"preLoading\"}\n";

Frame frameOf(Result<Frame> made) {
  EXPECT_TRUE(made);
  return std::move(*made);
}
// Takes the last frame of the list, which is the whole message only while the text fits into one
// frame. Longer texts must be sent with all their frames, as the tests further down do.
Frame logFrame(std::string_view line) { return std::move(logLineFrames(line)->back()); }
Frame outcomeFrame(const WorkerOutcome& outcome = {}) { return std::move(outcomeFrames(outcome)->back()); }
// A piece of a long text that is still to be continued, which leaves the session waiting for the
// rest.
Frame pieceFrame(std::string_view text) {
  return frameOf(PayloadWriter().text(text).frame(MessageType::TextPiece));
}

Fd someDescriptor() { return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// A worker that lies: each sequence ends in a refusal with its reason, and
// nothing of what it said reaches the log or the monitor's files.
TEST(PrivsepMonitorSession, RefusesEveryFrameOutsideTheProtocolAndLogsNothingOfIt) {
  // The frames go to one session in order. `error` is the exact message expected from the first
  // one refused, and descriptorOnLast attaches a descriptor to the final frame.
  struct Case {
    const char* what;
    std::vector<Frame> frames;
    bool descriptorOnLast;
    const char* error;
  };
  // An outcome the session accepts: its untouched records match the empty ones RecordingServices
  // holds. The case with a frame after the outcome depends on that, since its first frame has to
  // be taken.
  WorkerOutcome done;
  std::vector<Case> cases;
  cases.push_back({"a file the command does not use",
                   {frameOf(descriptorWantedFrame(HandedFile::PluginPackage))},
                   false,
                   "the worker asked for the plugin package, which k8s-cluster does not use"});
  cases.push_back({"root's accepted servers for a command without them",
                   {frameOf(trustWantedFrame())},
                   false,
                   "the worker asked for root's accepted servers, which k8s-cluster does not use"});
  cases.push_back({"a new accepted server for a command without them",
                   {frameOf(trustRecordFrame({"https://evil:443", "aa"}))},
                   false,
                   "the worker asked for root's accepted servers, which k8s-cluster does not use"});
  // Written field by field, because 9 is none of the HandedFile values the frame builder is meant
  // for.
  cases.push_back({"an unknown file",
                   {frameOf(PayloadWriter().u32(9).frame(MessageType::DescriptorWanted))},
                   false,
                   "the worker asked for the unknown file 9"});
  // The log record is a valid one, so the attached descriptor is all there is to refuse.
  cases.push_back({"a descriptor from the worker",
                   {logFrame(kRecord)},
                   true,
                   "the worker sent a descriptor, which it never does"});
  cases.push_back({"a monitor's message",
                   {frameOf(PayloadWriter().text("x").u32(0).frame(MessageType::DescriptorRefused))},
                   false,
                   "the worker sent a message of type 17, which only the monitor sends"});
  cases.push_back({"a frame after the outcome",
                   {outcomeFrame(done), logFrame(kRecord)},
                   false,
                   "the worker sent a message after its outcome"});
  // Either half would pass as a record of its own. Taken together, one frame would put two lines
  // into the log, the second of them forged.
  cases.push_back({"a log line with a raw line break",
                   {logFrame("{\"msg\":\"a\"}\n{\"msg\":\"forged\"}\n")},
                   false,
                   "the worker sent a log record that is not one JSON line"});
  cases.push_back({"a log line that is not JSON",
                   {logFrame("plain text\n")},
                   false,
                   "the worker sent a log record that is not one JSON line"});
  // Each of these ends in its one line break, so it is the content that must be refused. JSON
  // itself allows a raw DEL or C1 control in a string, which makes the session stricter than the
  // grammar here. The C1 literal is split because a hex escape takes in all hex digits that
  // follow, and the 3 and 1 would otherwise become part of it.
  for (const auto& [what, line] : std::vector<std::pair<const char*, std::string>>{
           {"two records on one line", "{\"msg\":\"a\"}{\"msg\":\"forged\"}\n"},
           {"braces around no JSON", "{not json at all}\n"},
           {"an unclosed string", "{\"msg\":\"a}\n"},
           {"DEL", "{\"msg\":\"a\x7f\"}\n"},
           {"a C1 control",
            "{\"msg\":\"\xc2\x9b"
            "31m\"}\n"},
           {"invalid UTF-8", "{\"msg\":\"\xff\xfe\"}\n"},
           {"a raw tab", "{\"msg\":\"a\tb\"}\n"},
       }) {
    cases.push_back(
        {what, {logFrame(line)}, false, "the worker sent a log record that is not one JSON line"});
  }
  // The payload stops after a number and an empty text, where the reader expects the next number.
  cases.push_back({"a truncated outcome",
                   {frameOf(PayloadWriter().u32(1).text("").frame(MessageType::Outcome))},
                   false,
                   "a message ends inside a number"});
  cases.push_back({"an outcome with bytes left over",
                   {[&] {
                     // A valid outcome with a single zero byte added: even one byte past the last
                     // field is refused.
                     Frame f = outcomeFrame(done);
                     f.payload.push_back(0);
                     return f;
                   }()},
                   false,
                   "a message has 1 bytes past its last field"});
  // Once a piece has arrived, a frame of another kind may not come before the text is complete.
  // The expected message shows that this is checked before the question whether the command uses
  // the file.
  cases.push_back({"a long text broken off",
                   {pieceFrame("abc"), frameOf(descriptorWantedFrame(HandedFile::PluginPackage))},
                   false,
                   "the worker broke off a long text"});
  // The table of this command sets no adoptImported, unlike those in the import tests below.
  cases.push_back({"configuration files from a command that imports nothing",
                   {importedFileFrames(ImportedKind::System, "kiv.system.version=1\n")->back()},
                   false,
                   "the worker handed back configuration files, which k8s-cluster does not"});
  // Combines the three fields freely so that they can contradict each other. An exit status of -1
  // means that the worker asks for none.
  auto lyingOutcome = [](bool ok, std::string error, int exitStatus) {
    WorkerOutcome outcome;
    outcome.ok = ok;
    outcome.errorMessage = std::move(error);
    outcome.exitStatus = exitStatus;
    return outcomeFrame(outcome);
  };
  // A caller would take status 0 for success, so a failure may not ask for it, even with an error
  // text.
  cases.push_back({"a failure that exits with status 0",
                   {lyingOutcome(false, "x", 0)},
                   false,
                   "the worker's outcome claims a failure with exit status 0"});
  cases.push_back({"a failure without an error",
                   {lyingOutcome(false, "", -1)},
                   false,
                   "the worker's outcome claims a failure without an error"});
  // Without an error text a failure rests on its exit status alone, and these are statuses the
  // session does not take from a worker.
  for (const auto& [status, error] :
       {std::pair{2, "the worker's outcome asks for exit status 2, which no command asks for"},
        {75, "the worker's outcome asks for exit status 75, which no command asks for"},
        {255, "the worker's outcome asks for exit status 255, which no command asks for"}}) {
    cases.push_back({"a failure that picks its exit status", {lyingOutcome(false, "", status)}, false, error});
  }
  cases.push_back({"a success with an error",
                   {lyingOutcome(true, "failed", -1)},
                   false,
                   "the worker's outcome claims success and carries an error"});
  cases.push_back({"a success with an exit request",
                   {lyingOutcome(true, "", 2)},
                   false,
                   "the worker's outcome claims success and carries an error"});
  // The pointer to member lets one loop forge a single record at a time and leave the other as it
  // was. The stored records are empty and the table lists no changes, so one field is enough to be
  // noticed.
  for (const auto& [what, record] : {std::pair{"a changed Drovik record", &WorkerOutcome::drovik},
                                     {"a changed Amqp record", &WorkerOutcome::amqp}}) {
    WorkerOutcome changed;
    changed.*record = {{"URL", "https://forged.example"}};
    cases.push_back({what, {outcomeFrame(changed)}, false, ""});
    cases.back().error =
        record == &WorkerOutcome::drovik
            ? "the worker handed back a changed Drovik record, which k8s-cluster does not change"
            : "the worker handed back a changed Amqp record, which k8s-cluster does not change";
  }
  std::vector<Frame> flood;
  // Because of the <=, one more piece is added when the sum has just reached the bound, so the
  // total always ends above kMaxLongText and the last piece is the one too many.
  for (std::size_t sent = 0; sent <= kMaxLongText; sent += kTextPieceBytes)
    flood.push_back(pieceFrame(std::string(kTextPieceBytes, 'x')));
  cases.push_back({"a flood of text pieces", std::move(flood), false,
                   "a text of the worker is longer than 67108864 bytes"});

  // A new session for each case, since an outcome or a half-sent text from one case would change
  // how the next is judged.
  for (auto& c : cases) {
    RecordingServices services;
    MonitorSession session({.command = "k8s-cluster"}, services);
    Status last;
    // Stops at the first refusal. Frames before it have to be accepted, or the message compared
    // below would be a different one.
    for (std::size_t i = 0; i < c.frames.size() && last; ++i) {
      const bool attach = c.descriptorOnLast && i + 1 == c.frames.size();
      auto answer = session.handle({std::move(c.frames[i]), attach ? someDescriptor() : Fd()});
      if (!answer) last = fail(answer.error());
    }
    EXPECT_FALSE(last) << c.what;
    // Without a refusal there is no error to read, and the failed check above has already named
    // the case.
    if (last) continue;
    EXPECT_EQ(last.error().message(), c.error) << c.what;
    // Neither the log nor the files may show a trace, which also covers the valid record sent
    // after the outcome.
    EXPECT_TRUE(services.lines.empty()) << c.what;
    EXPECT_EQ(services.opened, 0) << c.what;
  }
}

// What the logger writes passes: escapes, text beyond ASCII, nesting.
TEST(PrivsepMonitorSession, TakesTheLoggersOwnRecords) {
  // In the second record the control characters are JSON escapes, that is, plain ASCII such as a
  // backslash, u and four digits. The raw bytes of the same C1 control are refused above.
  for (const std::string line :
       {kRecord,
        std::string("{\"msg\":\"a\\u001b\\u009b \xc3\xa9 \xe2\x82\xac\",\"f\":{\"n\":[1,2.5,null]}}\n")}) {
    EXPECT_TRUE(isLogRecordLine(line)) << line;
  }
}

// An honest run records each peer it talked to at most once; what goes
// past that never reaches root's records.
TEST(PrivsepMonitorSession, RecordsEachOriginOnceAndNoMoreOriginsThanTheCommandTalksTo) {
  // `written` counts the origins that reach recordTrust, including those taken before a refusal.
  struct Case {
    const char* what;
    std::vector<std::string> origins;
    std::size_t written;
    const char* error;  // empty: all taken
  };
  // With trustOrigins at 2, the repeated origin is refused although the limit is not reached,
  // since just one has been recorded. The third origin is new and fails on the limit alone.
  const Case cases[] = {
      {"Drovik and the broker", {"https://drovik:443", "amqps://broker:5671"}, 2, ""},
      {"one origin twice",
       {"https://drovik:443", "https://drovik:443"},
       1,
       "the worker recorded an accepted server twice for one origin"},
      {"a third origin",
       {"https://drovik:443", "amqps://broker:5671", "https://evil:443"},
       2,
       "the worker recorded accepted servers for more origins than connect talks to"},
  };
  for (const Case& c : cases) {
    RecordingServices services;
    MonitorSession session({.command = "connect", .trustOrigins = 2}, services);
    EXPECT_FALSE(session.trustRecorded()) << c.what;
    Status last;
    for (const std::string& origin : c.origins) {
      auto answer = session.handle({frameOf(trustRecordFrame({origin, "aa"})), Fd()});
      if (!answer) {
        last = fail(answer.error());
        break;
      }
    }
    EXPECT_EQ(services.recorded.size(), c.written) << c.what;
    // A refusal does not take back what was recorded before it, so this holds in all three cases:
    // each has at least one entry written.
    EXPECT_TRUE(session.trustRecorded()) << c.what;
    if (*c.error == '\0') {
      // The streamed error is evaluated only if the check fails, which is when `last` holds one.
      EXPECT_TRUE(last) << c.what << ": " << last.error().message();
    } else {
      ASSERT_FALSE(last) << c.what;
      EXPECT_EQ(last.error().message(), c.error) << c.what;
    }
  }
}

// The records a command does not change come back as root holds them.
TEST(PrivsepMonitorSession, TakesAnOutcomeThatLeavesTheUnchangedRecordsAsRootHoldsThem) {
  RecordingServices services;
  services.storedDrovik = {{"URL", "https://drovik.example"}};
  MonitorSession session({.command = "k8s-cluster"}, services);
  WorkerOutcome outcome;
  // The table lists no changes, yet a filled record is fine as long as it equals the stored one.
  // The forged URL in the refusal cases differs from what is stored and fails.
  outcome.drovik = services.storedDrovik;
  ASSERT_TRUE(session.handle({outcomeFrame(outcome), Fd()}));
  EXPECT_TRUE(session.finished());
}

TEST(PrivsepMonitorSession, HandsEachTableFileOnceAndPassesAnOpeningErrorOn) {
  RecordingServices services;
  MonitorSession session({.command = "connect", .files = {HandedFile::PluginPackage}}, services);
  auto given = session.handle({frameOf(descriptorWantedFrame(HandedFile::PluginPackage)), Fd()});
  // The outer result says whether the frame was allowed, the inner one whether there is an answer
  // to send back. Both are needed before the answer can be read.
  ASSERT_TRUE(given && *given) << (given ? "" : given.error().message());
  EXPECT_TRUE((*given)->descriptor);
  auto file = parseDescriptorGiven((*given)->frame);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 12U);
  EXPECT_EQ(file->path, "/opt/tarsel/kiv/plugin.zip");
  // Being listed in the table allows one request per file, so the same frame that has just
  // succeeded is now refused.
  auto again = session.handle({frameOf(descriptorWantedFrame(HandedFile::PluginPackage)), Fd()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the worker asked twice for the plugin package");

  // A file that cannot be opened is no breach of the protocol. The session accepts the request and
  // answers with a refusal frame that carries the error text and no descriptor, so the worker can
  // report it.
  RecordingServices failing;
  failing.openError = "open plugin package /opt/tarsel/kiv/plugin.zip: no such file or directory";
  MonitorSession refusing({.command = "connect", .files = {HandedFile::PluginPackage}}, failing);
  auto refused = refusing.handle({frameOf(descriptorWantedFrame(HandedFile::PluginPackage)), Fd()});
  ASSERT_TRUE(refused && *refused);
  EXPECT_FALSE((*refused)->descriptor);
  auto error = parseDescriptorRefused((*refused)->frame);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), failing.openError);
}

// An import's files arrive whole, each once, for root to check; nothing of
// them is written by the session itself.
TEST(PrivsepMonitorSession, AnImportHandsBackEachFileOnceAndWhole) {
  RecordingServices services;
  CommandTable table{.command = "import", .files = {HandedFile::ImportArchive}};
  // This callback accepts any files. The test looks at what session.imported() has gathered
  // instead.
  table.adoptImported = [](const ImportedFiles&) { return Status{}; };
  MonitorSession session(table, services);
  // Longer than one piece, so the session has to join the file again from what it receives.
  const std::string longRuntime(2 * kTextPieceBytes, 'r');
  for (const auto& [kind, text] : {std::pair{ImportedKind::System, std::string("kiv.system.version=1\n")},
                                   {ImportedKind::Runtime, longRuntime}}) {
    auto frames = importedFileFrames(kind, text);
    ASSERT_TRUE(frames);
    for (auto& frame : *frames) ASSERT_TRUE(session.handle({std::move(frame), Fd()}));
  }
  EXPECT_EQ(session.imported().system, "kiv.system.version=1\n");
  EXPECT_EQ(session.imported().runtime, longRuntime);
  // The kind decides and not the content: a different text for System is still a second copy of
  // that file.
  auto again = session.handle({importedFileFrames(ImportedKind::System, "x")->back(), Fd()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the worker handed back the same configuration file twice");
  // 3 is no known kind, and the session still judges this frame on its own after the refusal
  // before it.
  auto unknown =
      session.handle({frameOf(PayloadWriter().u32(3).text("x").frame(MessageType::ImportedFile)), Fd()});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "the worker sent the unknown imported file 3");
  EXPECT_EQ(services.opened, 0);
}

// Root takes an imported file only as long as its own reader of the file
// would, before it parses any of it.
TEST(PrivsepMonitorSession, AnImportedFilePastTheReadersBoundIsRefused) {
  // The longest file accepted, 4194304 bytes, and the shortest refused, one byte longer.
  for (const std::size_t size : {kMaxConfigFileBytes, kMaxConfigFileBytes + 1}) {
    RecordingServices services;
    CommandTable table{.command = "import", .files = {HandedFile::ImportArchive}};
    table.adoptImported = [](const ImportedFiles&) { return Status{}; };
    MonitorSession session(table, services);
    auto frames = importedFileFrames(ImportedKind::Runtime, std::string(size, 'r'));
    ASSERT_TRUE(frames);
    Status last;
    // All frames are fed even after a refusal, so `last` ends up with the error of the last one
    // refused.
    for (auto& frame : *frames) {
      if (auto answer = session.handle({std::move(frame), Fd()}); !answer) last = fail(answer.error());
    }
    if (size == kMaxConfigFileBytes) {
      EXPECT_TRUE(last) << last.error().message();
      EXPECT_EQ(session.imported().runtime->size(), size);
    } else {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().message(),
                "the worker handed back a configuration file longer than 4194304 bytes");
      // Nothing of a file that is too long is kept, not even the part that was within the bound.
      EXPECT_FALSE(session.imported().runtime);
    }
  }
}

TEST(PrivsepMonitorSession, LongTextsArriveWholeAndRecordsRoundTrip) {
  RecordingServices services;
  // Naming Drovik under `changes` lets the outcome below carry a record that differs from the
  // empty stored one, which the refusal cases do not allow for k8s-cluster.
  MonitorSession session({.command = "connect", .changes = {StoredRecord::Drovik}}, services);
  // The text around the b's adds 11 bytes to three full pieces, hence the four frames expected
  // below.
  const std::string longRecord = "{\"msg\":\"" + std::string(3 * kTextPieceBytes, 'b') + "\"}\n";
  auto frames = logLineFrames(longRecord);
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), 4U);
  for (auto& frame : *frames) ASSERT_TRUE(session.handle({std::move(frame), Fd()}));
  // Four frames make one log line: the pieces are joined before anything is passed to appendLog.
  ASSERT_EQ(services.lines.size(), 1U);
  EXPECT_EQ(services.lines[0], longRecord);

  model::Drovik drovik;
  drovik.Prefix = "kiv.drovik-endpoint";
  drovik.URL = "https://drovik.example";
  // The line break checks that field values are carried as they are and not split into lines.
  drovik.Password = "secret\nwith a line";
  WorkerOutcome outcome;
  outcome.ok = false;
  // Longer than one piece, so that the long text of an outcome has to survive being split and
  // joined as well.
  outcome.errorMessage = std::string(2 * kTextPieceBytes, 'e');
  outcome.errorKind = ErrorKind::Auth;
  outcome.failureNoted = true;
  // Differs from errorKind, so mixing up the two kinds on the way would show.
  outcome.notedKind = ErrorKind::Trust;
  outcome.drovik = fieldValuesOf(drovik);
  auto outcomeParts = outcomeFrames(outcome);
  ASSERT_TRUE(outcomeParts);
  for (auto& frame : *outcomeParts) ASSERT_TRUE(session.handle({std::move(frame), Fd()}));
  ASSERT_TRUE(session.finished());
  const WorkerOutcome& got = *session.outcome();
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.errorMessage, outcome.errorMessage);
  EXPECT_EQ(got.errorKind, ErrorKind::Auth);
  // Never set above, so the default for "no exit status asked for" has to come through unchanged.
  EXPECT_EQ(got.exitStatus, -1);
  EXPECT_TRUE(got.failureNoted);
  EXPECT_EQ(got.notedKind, ErrorKind::Trust);
  auto back = recordFrom<model::Drovik>(got.drovik);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->URL, drovik.URL);
  EXPECT_EQ(back->Password, drovik.Password);
  EXPECT_EQ(back->Prefix, drovik.Prefix);
  // A field name the record does not have makes the conversion fail and is not silently dropped.
  EXPECT_FALSE(recordFrom<model::Drovik>({{"NoSuchField", "x"}}));
}

}  // namespace
}  // namespace kiv::privsep
