#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/certificate.hpp"
#include "store/trust_records.hpp"
#include "testutil/connect_fixture.hpp"
#include "testutil/fault_tools.hpp"
#include "testutil/padded_config.hpp"
#include "testutil/text_checks.hpp"
#include "util/read_file.hpp"

// A configuration file larger than its reader takes would lock every later
// command out of the appliance: no command writes one.
namespace kiv::testing {
namespace {
namespace fs = std::filesystem;

constexpr const char* kArchive = "/opt/tarsel/kiv/kiv-config.tar";
const std::string kTooLarge = "save /etc/KIVEnvironments: the file would be larger than 4194304 bytes";

class FileBounds : public ConnectTest {
 protected:
  // The runtime file as kiv itself writes it, `gap` bytes short of the bound.
  void fillRuntimeFile(const Sandbox& sandbox, std::size_t gap, std::string_view prefix = "pad") const {
    writeFile(sandbox.runtimeFile(),
              paddedToSize(readFile(sandbox.runtimeFile()), kMaxConfigFileBytes - gap, prefix));
    ASSERT_EQ(sandbox.run({"args", "list"}).status, 0);
    ASSERT_EQ(fs::file_size(sandbox.runtimeFile()), kMaxConfigFileBytes - gap) << "a file kiv writes";
  }
};

TEST_F(FileBounds, NoCommandWritesARuntimeFileLargerThanItsReaderTakes) {
  struct Case {
    const char* name;
    // Brings the appliance to just short of the bound; gives the command that
    // would take it past and its standard input.
    std::function<std::vector<std::string>()> prepare;
    std::string input;
    // Where the command has always reported a failed save: in a failed run
    // ("Error: ..."), in the report of a failed step (connect, status 0),
    // or in the log only (init, status 0).
    enum class Report { FailedRun, Step, Log } report;
  };
  Sandbox source;
  const std::string key = "Move!Key2024";
  const Case cases[] = {
      {"args set",
       [&] {
         fillRuntimeFile(sandbox_, 50);
         return std::vector<std::string>{"args", "set", "--k", "zz.grow", "--v", std::string(100, 'g')};
       },
       "", Case::Report::FailedRun},
      // The key change adds its pending file's first line to the runtime file.
      {"init",
       [&] {
         fillRuntimeFile(sandbox_, 50);
         return std::vector<std::string>{"init"};
       },
       "yes\n", Case::Report::Log},
      // Each appliance's file fits; the import merges the archive's
      // settings into the appliance's own.
      {"import",
       [&] {
         prepareConfiguredSandbox(source);
         fillRuntimeFile(source, 1000, "archived");
         EXPECT_EQ(source.run({"export", "--key", key}).status, 0);
         fs::copy_file(source.file(kArchive), sandbox_.file(kArchive), fs::copy_options::overwrite_existing);
         EXPECT_EQ(sandbox_.run({"args", "set", "--k", "local.note", "--v", std::string(3000, 'n')}).status,
                   0);
         return std::vector<std::string>{"import", "--key", key};
       },
       "", Case::Report::FailedRun},
      {"connect",
       [&] {
         fillRuntimeFile(sandbox_, 20);
         return connectArgs({"--mqtt"});
       },
       "yes\n", Case::Report::Step},
  };
  const std::string systemAtStart = readFile(sandbox_.systemFile());
  const std::string runtimeAtStart = readFile(sandbox_.runtimeFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(sandbox_.systemFile(), systemAtStart);
    writeFile(sandbox_.runtimeFile(), runtimeAtStart);
    const std::vector<std::string> args = c.prepare();
    if (HasFatalFailure()) return;
    const std::string system = readFile(sandbox_.systemFile());
    const std::string runtime = readFile(sandbox_.runtimeFile());
    sim_.clearRequests();

    writeFile(sandbox_.logFile(), "");
    auto result = sandbox_.run(args, c.input);
    switch (c.report) {
      case Case::Report::FailedRun:
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
        EXPECT_TRUE(contains(result.err, kTooLarge)) << result.err;
        break;
      case Case::Report::Step:
        EXPECT_TRUE(contains(result.out, kTooLarge)) << result.out << result.err;
        EXPECT_TRUE(sim_.requests().empty()) << "refused before anything reaches Drovik";
        break;
      case Case::Report::Log:
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(contains(readFile(sandbox_.logFile()), kTooLarge)) << readFile(sandbox_.logFile());
        break;
    }
    EXPECT_EQ(readFile(sandbox_.systemFile()), system);
    EXPECT_EQ(readFile(sandbox_.runtimeFile()), runtime);
    EXPECT_TRUE(filesStartingWith(sandbox_.file("/etc"), ".KIV").empty()) << "no temporary file is left";
    EXPECT_FALSE(fs::exists(sandbox_.file("/etc/KIVEnvironments.new"))) << "no pending file is left";
    auto later = sandbox_.run({"args", "list"});
    EXPECT_EQ(later.status, 0) << later.err;
  }
}

// Root's trust records at their bound, of as many records as fit: the
// worker gets them all and takes root's record of this server without a
// question. A certificate the operator accepts that would take the file past
// the bound is not recorded: the run says so in one line and the records stay
// readable for the next run.
TEST_F(FileBounds, TrustRecordsAtTheirBoundReachTheWorkerAndAreNotOverfilled) {
  const fs::path trust = sandbox_.file("/etc/KIVTrust");
  const std::string origin = "https://127.0.0.1:" + std::to_string(sim_.port());
  const std::string simRecord = origin + "=" + net::certificateFingerprint(sim_.certificate().get()) + "\n";
  std::string fingerprint = "ab";  // the form a record holds: 32 pairs with colons
  for (int pair = 1; pair < 32; ++pair) fingerprint += ":ab";
  // As many short lines as fit, then one that fills the file to `size`.
  auto recordsOf = [&](const std::string& first, std::size_t size) {
    std::string records = first;
    for (int n = 0; records.size() + 2 * 100 < size; ++n) records += fmt::format("{}={}\n", n, fingerprint);
    return records + std::string(size - records.size() - fingerprint.size() - 2, 'o') + "=" + fingerprint +
           "\n";
  };
  auto useRecords = [&](const std::string& records) {
    writeFile(trust, records);
    fs::permissions(trust, fs::perms::owner_read | fs::perms::owner_write);
  };

  ASSERT_TRUE(contains(sandbox_.run(connectArgs({"--mqtt"}), "yes\n").out, "Successfully connected"));
  ASSERT_TRUE(contains(readFile(trust), simRecord)) << readFile(trust);
  useRecords(recordsOf(simRecord, store::kMaxTrustFileBytes));
  auto known = sandbox_.run(connectArgs({"--mqtt"}), "");
  EXPECT_TRUE(contains(known.out, "Successfully connected")) << known.out << known.err;

  const std::string records = recordsOf("", store::kMaxTrustFileBytes - 40);
  useRecords(records);
  auto accepted = sandbox_.run(connectArgs({"--mqtt"}), "yes\n");
  EXPECT_TRUE(contains(accepted.out, fmt::format("The accepted certificate could not be recorded: save "
                                                 "/etc/KIVTrust: the file would be larger than {} bytes\n",
                                                 store::kMaxTrustFileBytes)))
      << accepted.out << accepted.err;
  EXPECT_TRUE(contains(accepted.out, "Successfully connected")) << accepted.out << accepted.err;
  EXPECT_TRUE(readFile(trust) == records) << "the records changed";
  auto again = sandbox_.run(connectArgs({"--mqtt"}), "yes\n");
  EXPECT_TRUE(contains(again.out, "Successfully connected")) << again.out << again.err;
}

// Nor an archive entry that import refuses: export encrypts the master key's
// line with the operator's key, which makes it longer.
TEST_F(FileBounds, ExportWritesNoEntryThatImportRefuses) {
  Sandbox appliance;
  ASSERT_EQ(appliance.run({"args", "list"}, "yes\n").status, 0);
  writeFile(appliance.systemFile(), paddedToSize(readFile(appliance.systemFile()), kMaxConfigFileBytes));
  ASSERT_EQ(appliance.run({"args", "list"}).status, 0) << "a system file kiv reads";
  auto exported = appliance.run({"export", "--key", "Move!Key2024"});
  EXPECT_EQ(exported.status, 1);
  EXPECT_EQ(exported.err,
            "Error: failed to write tar item: save the archive's entry /etc/KIVSystem: the file would be larger "
            "than 4194304 bytes\n");
  EXPECT_FALSE(fs::exists(appliance.file(kArchive)));
}

}  // namespace
}  // namespace kiv::testing
