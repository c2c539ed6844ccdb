/*
 * Checks how a plugin archive is opened, and how it is then installed, queried, removed and
 * replaced on a simulated server. Tests build real zip files in a temporary directory, open them
 * into a PluginPackage and hand that to the calls that take a session. They then compare three
 * views of the run: the simulator's registration state, the requests it received, in order, and
 * the log records. Faults added to the simulator change its replies, so loops over cases reset
 * what the previous case left behind. Opening needs no server, so the PluginPackageTest cases do
 * without the fixture.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "drovik/plugin.hpp"
#include "drovik/plugin_package.hpp"
#include "testutil/drovik_session_fixture.hpp"
#include "testutil/sandbox.hpp"

namespace kiv::drovik {
namespace {

using kiv::sim::Fault;
using kiv::sim::RegistrationState;
using kiv::sim::SimUiPlugin;
using kiv::testing::TempDir;
using kiv::testing::writeZip;

// Both scope values are present, so the descriptor built from this has both scoped flags true. The
// "module" member has no counterpart in the expected descriptor.
constexpr const char* kManifest =
    R"({"name":"Lumtra","vendor":"Tarsel","version":"2.1.0","description":"UI of Lumtra","license":"MIT",)"
    R"("link":"https://tarsel.test","scope":["tenant","service-provider"],"module":"Lumtra"})";

// Gives the digest as 64 lowercase hex digits, the form the simulator's receivedSha256 is compared
// with. The 02 width keeps leading zeros: byte 0x0a becomes "0a", not "a".
std::string sha256Hex(const std::string& data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  std::string out;
  for (unsigned char c : sum) out += fmt::format("{:02x}", c);
  return out;
}

// The package at `path`, opened as connect and upgrade open it.
PluginPackage opened(const std::string& path) {
  // EXPECT is used because the ASSERT macros return void and cannot stand in a function with a
  // result. A failure therefore does not stop here, and callers pass only archives that are meant
  // to open.
  auto package = OpenPluginPackage(path);
  EXPECT_TRUE(package) << package.error().message();
  return std::move(package.value());
}

// The fixed seed gives the same bytes on every run and every call, so a shorter result is a prefix
// of a longer one. Random bytes hardly compress, which keeps an archive padded with them about as
// large as asked, whether or not its entries are deflated.
std::string randomBytes(size_t size) {
  std::mt19937_64 random(42);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST(PluginPackageTest, DescriptorFromTheRootManifest) {
  TempDir dir;
  // Compared as text, so member order and the absence of spaces count as well as the values.
  // "name" arrives as "pluginName", and the scope list is turned into the two flags.
  const std::string withBoth = R"({"pluginName":"Lumtra","vendor":"Tarsel","description":"UI of Lumtra",)"
                               R"("version":"2.1.0","license":"MIT","link":"https://tarsel.test",)"
                               R"("tenant_scoped":true,"provider_scoped":true,"enabled":true})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string descriptor;  // "" to check only the flags below
    // The three flags are read only when descriptor is empty; a case with a full descriptor states
    // them in its text instead.
    bool tenant = false;
    bool provider = false;
    bool enabled = true;
  };
  // The folder case shows that the manifest must be named exactly manifest.json at the root:
  // neither dist/manifest.json nor Manifest.json counts, and the archive still opens, with empty
  // texts and enabled false. The scope string "tenants" sets the tenant flag although the list
  // form spells it "tenant". Values that are not texts are converted: 2.5 becomes "2.5", null
  // becomes "", and an object becomes its own JSON text.
  const Case cases[] = {
      {"scope array", {{"bundle.js", "x"}, {"manifest.json", kManifest}}, withBoth},
      {"provider only",
       {{"manifest.json", R"({"name":"Lumtra","scope":["service-provider"]})"}},
       "",
       false,
       true},
      {"scope string", {{"manifest.json", R"({"scope":"tenants"})"}}, "", true, false},
      {"no scope", {{"manifest.json", R"({"name":"Lumtra"})"}}, "", false, false},
      {"manifest in a folder only",
       {{"dist/manifest.json", kManifest}, {"Manifest.json", kManifest}},
       R"({"pluginName":"","vendor":"","description":"","version":"","license":"","link":"",)"
       R"("tenant_scoped":false,"provider_scoped":false,"enabled":false})"},
      {"members that are not texts",
       {{"manifest.json", R"({"name":"Lumtra","version":2.5,"vendor":null,"license":{"id":"MIT"}})"}},
       R"({"pluginName":"Lumtra","vendor":"","description":"","version":"2.5","license":"{\"id\":\"MIT\"}",)"
       R"("link":"","tenant_scoped":false,"provider_scoped":false,"enabled":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes to the same path, so writeZip has to replace the archive of the case
    // before.
    auto path = dir.path() / "plugin.zip";
    writeZip(path, c.entries);
    auto package = OpenPluginPackage(path.string());
    ASSERT_TRUE(package) << package.error().message();
    if (!c.descriptor.empty()) {
      EXPECT_EQ(package->pluginInfo, c.descriptor);
      continue;
    }
    // The scope cases leave the other members unchecked, so the descriptor is parsed and only its
    // flags are compared.
    auto json = nlohmann::json::parse(package->pluginInfo);
    EXPECT_EQ(json["tenant_scoped"], c.tenant);
    EXPECT_EQ(json["provider_scoped"], c.provider);
    EXPECT_EQ(json["enabled"], c.enabled);
  }

  auto bad = dir.path() / "bad.zip";
  // Being valid JSON is not enough: an array and a bare string are refused just like the object
  // that breaks off after its first key. Compare the missing manifest above, which is accepted.
  for (const char* manifest : {"[1,2]", "{\"name\":", "\"text\""}) {
    writeZip(bad, {{"manifest.json", manifest}});
    EXPECT_FALSE(OpenPluginPackage(bad.string())) << manifest;
  }
  kiv::testing::writeFile(bad, "not a zip archive at all");
  EXPECT_FALSE(OpenPluginPackage(bad.string()));
  EXPECT_FALSE(OpenPluginPackage((dir.path() / "missing.zip").string()));
}

// The package is opened like every outside file: what stands at its path
// cannot hold the run, a file with another name elsewhere is not sent, and a
// file beyond the package bound is not read.
TEST(PluginPackageTest, AFifoAHardLinkOrAnOversizedPackageIsRefusedAtOnce) {
  kiv::testing::TempDir dir;
  const std::string fifo = (dir.path() / "fifo.zip").string();
  // Opening a FIFO for reading normally waits until a writer appears. None ever does here, so an
  // open that waits would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = (dir.path() / "sparse.zip").string();
  {
    // ftruncate sets the length to one byte past the limit without writing any data, so the test
    // needs neither the time nor the disk space of a real file that big. The content is no zip
    // archive either, so the expected message also shows that the size is judged first.
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kMaxPluginPackageBytes + 1), 0);
    ::close(fd);
  }
  const std::string linked = (dir.path() / "linked.zip").string();
  writeZip(dir.path() / "elsewhere.zip", {{"manifest.json", kManifest}});
  // The linked archive is valid and has an accepted manifest, so its link count of two is the one
  // thing left to refuse it for.
  std::filesystem::create_hard_link(dir.path() / "elsewhere.zip", linked);
  // The whole message is compared, path included, so each refusal must come from its own check and
  // not from a later failure to read the archive.
  for (const auto& [path, error] :
       {std::pair{fifo, "open plugin package " + fifo + ": is not a regular file"},
        std::pair{linked, "open plugin package " + linked + ": has more than one link"},
        std::pair{sparse, "open plugin package " + sparse + ": larger than 256 MiB"}}) {
    auto package = OpenPluginPackage(path);
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error().message(), error);
  }
}

// Adds to the session fixture a directory for archives and helpers for three jobs: building a
// package, seeding or reading the simulator's plugins, and bringing recorded calls into a form
// that can be compared. The session, simulator and log come from the base class.
class PluginTest : public kiv::testing::DrovikSessionTest {
 protected:
  // A package at `name` in the test directory; `padding` bytes make it large.
  std::string writePackage(const std::string& manifest = kManifest, size_t padding = 0,
                           const std::string& name = "plugin.zip") {
    std::vector<std::pair<std::string, std::string>> entries = {{"manifest.json", manifest},
                                                                {"bundle.js", "console.log('Lumtra');"}};
    // Without padding the archive has just the manifest and a small script; the blob is added only
    // for tests where size or content matters.
    if (padding > 0) entries.emplace_back("assets/blob.bin", randomBytes(padding));
    auto path = dir_.path() / name;
    writeZip(path, entries);
    return path.string();
  }
  // Puts a plugin directly into the simulator's state, without an upload. The descriptor holds
  // just pluginName, the member by which the query tests tell plugins apart. The returned id is
  // what the removal calls and the expected URLs are built from.
  std::string addPlugin(const std::string& name) {
    return sim_.withRegistration([&](RegistrationState& reg) {
      SimUiPlugin plugin;
      plugin.id = "urn:ostrel:uiPlugin:" + sim::DrovikState::newId();
      plugin.descriptor = {{"pluginName", name}};
      plugin.uploaded = true;
      reg.plugins.push_back(plugin);
      return plugin.id;
    });
  }
  // Returns a copy, so a result taken before an operation does not show its effect; call it again
  // afterwards.
  std::vector<SimUiPlugin> plugins() {
    return sim_.withRegistration([](RegistrationState& reg) { return reg.plugins; });
  }
  // The simulator's calls, the upload link shortened to "PUT /transfer/...".
  std::vector<std::string> installCalls() {
    // The rest of an upload path is not known to the tests, so "PUT /transfer/abc" becomes "PUT
    // /transfer/..." and can be compared with installSequence.
    std::string transfer = "PUT /transfer/";
    std::vector<std::string> out;
    for (std::string call : calls()) {
      if (call.starts_with(transfer)) call = transfer + "...";
      out.push_back(call);
    }
    return out;
  }
  // The four calls of one installation in their required order: register, announce the file,
  // upload it, publish. The id is a parameter because it is known only once the registration has
  // been made.
  static std::vector<std::string> installSequence(const std::string& id) {
    return {"POST /cloudapi/extensions/ui", "POST /cloudapi/extensions/ui/" + id + "/plugin",
            "PUT /transfer/...", "POST /cloudapi/extensions/ui/" + id + "/tenants/publishAll"};
  }

  TempDir dir_;
};

// Follows one installation from end to end, first in the simulator's state, then in the raw
// requests, then in the log.
TEST_F(PluginTest, InstallStreamsThePackageAndPublishesIt) {
  // Larger than the 1 MiB dump limit: the trace shows only the head of the upload.
  std::string path = writePackage(kManifest, 3u << 20);
  // Read from disk independently of the package, so size and digest are checked against the file
  // itself.
  std::string bytes = kiv::testing::readFile(path);
  ASSERT_TRUE(InstallPlugin(session_, opened(path)));

  auto installed = plugins();
  ASSERT_EQ(installed.size(), 1u);
  const SimUiPlugin& plugin = installed[0];
  // The id comes from the simulator's record, so this also proves that the later URLs carry the id
  // given at registration.
  EXPECT_EQ(installCalls(), installSequence(plugin.id));
  EXPECT_TRUE(plugin.uploaded);
  EXPECT_TRUE(plugin.published);
  EXPECT_EQ(plugin.fileName, "plugin.zip");
  EXPECT_EQ(plugin.receivedSize, bytes.size());
  EXPECT_EQ(plugin.receivedSha256, sha256Hex(bytes));
  // ordered_json keeps members in the order they were read, so comparing the dumps also catches a
  // descriptor whose members were reordered on the way.
  EXPECT_EQ(plugin.descriptor.dump(), nlohmann::ordered_json::parse(opened(path).pluginInfo).dump());

  auto requests = sim_.requests();
  // The upload is included: even the request that carries zip bytes is expected to declare JSON in
  // both headers.
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Accept"), "application/json;version=34.0") << request.path;
    EXPECT_EQ(request.header("Content-Type"), "application/json") << request.path;
  }
  // Indexes follow installSequence: 1 is the announcement, 2 the upload, 3 the publication.
  // Doubled braces are fmt's escape for literal ones, so an archive of 500 bytes would give
  // {"fileName":"plugin.zip","size":500}.
  EXPECT_EQ(requests[1].body, fmt::format(R"({{"fileName":"plugin.zip","size":{}}})", bytes.size()));
  // A chunked request must not also carry Content-Length, so the server learns the size from the
  // announcement before it.
  EXPECT_EQ(requests[2].header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(requests[2].hasHeader("Content-Length"));
  EXPECT_EQ(requests[3].body, "");

  auto traces = log_.withMessage("Sending HTTP request: \"PUT /transfer/", true);
  ASSERT_EQ(traces.size(), 1u);
  std::string trace = traces[0]["msg"];
  EXPECT_NE(trace.find("Transfer-Encoding: chunked"), std::string::npos);
  // The logged request is in quoted form, where each line end is written as backslash letters.
  // Ending in the blank line and the closing quote means no body byte follows the headers.
  EXPECT_TRUE(trace.ends_with("\\r\\n\\r\\n\"")) << trace.substr(trace.size() - 40);
  // The upload is over 3 MiB, so a log below 200,000 bytes cannot hold it under some other message
  // either.
  EXPECT_LT(log_.text().size(), 200000u);
  // The space at the end of the key is part of it, and a lookup without it would miss the value.
  EXPECT_EQ(log_.withMessage("Reponse's info").front()["response's code "], 200);
}

// What was checked is what is announced and sent: a package replaced at its
// name after it was opened changes neither the descriptor, nor the size,
// nor the bytes.
TEST_F(PluginTest, ThePackageOpenedIsTheOneAnnouncedAndSent) {
  const std::string path = writePackage(kManifest, 4096);
  const std::string bytes = kiv::testing::readFile(path);
  PluginPackage package = opened(path);
  const std::string swapped = (dir_.path() / "swapped.zip").string();
  // The substitute differs in name, size and bytes, so each of the checks below would notice if it
  // were used.
  writeZip(swapped, {{"manifest.json", R"({"name":"Other"})"}, {"padding", randomBytes(100000)}});
  // Renaming points the name at another file and leaves the contents of the first one untouched.
  // Writing over the path would instead change the very file that was opened.
  std::filesystem::rename(swapped, path);

  ASSERT_TRUE(InstallPlugin(session_, package));
  const SimUiPlugin plugin = plugins().at(0);
  EXPECT_EQ(plugin.descriptor["pluginName"], "Lumtra");
  EXPECT_EQ(sim_.requests()[1].body, fmt::format(R"({{"fileName":"plugin.zip","size":{}}})", bytes.size()));
  EXPECT_EQ(plugin.receivedSize, bytes.size());
  EXPECT_EQ(plugin.receivedSha256, sha256Hex(bytes));
}

TEST_F(PluginTest, AnnouncementNamesTheWholePathWithoutSlash) {
  writePackage(kManifest, 0, "lumtra-plugin.zip");
  // With a null buffer getcwd allocates the result, which is why it is freed below.
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto installed = InstallPlugin(session_, opened("lumtra-plugin.zip"));
  // The working directory belongs to the whole process, so it is restored before the
  // installation's result is asserted. A failed installation would otherwise leave later tests in
  // a directory that is about to be removed.
  ASSERT_EQ(::chdir(previous), 0);
  std::free(previous);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(plugins().at(0).fileName, "lumtra-plugin.zip");
}

TEST_F(PluginTest, StatusesThatChangeTheOutcome) {
  // The id is not known when the cases are written, so the pattern accepts any single path
  // segment. It does not match the registration path itself, which therefore still succeeds.
  const std::string announce = "/cloudapi/extensions/ui/[^/]+/plugin";
  struct Case {
    const char* name;
    Fault fault;
    std::string error;  // "" for success
    std::string loggedUnder;
    bool published;
  };
  // The first four cases stop the installation with an error before the upload. The last two do
  // not: a refused upload is logged and publication still follows, and a refused publication is
  // logged and leaves the plugin unpublished while the call succeeds. Where a Link is replaced,
  // dropHeaders takes out the simulator's own, so the added one is the only one in the reply.
  const Case cases[] = {
      {"403 on the announcement",
       Fault{.method = "POST", .pathPattern = announce, .status = 403, .body = "nope"},
       "no permission to install plugin with user administrator@System", "postPlugin Resp", false},
      {"no upload link", Fault{.method = "POST", .pathPattern = announce, .dropHeaders = {"Link"}},
       "can't find the upload link in the response header to upload when installing plugin!", "pluginResp",
       false},
      {"upload link without its closing bracket",
       Fault{.method = "POST",
             .pathPattern = announce,
             .addHeaders = {{"Link", "<nope"}},
             .dropHeaders = {"Link"}},
       "can't find the upload link in the response header to upload when installing plugin!", "pluginResp",
       false},
      {"upload link that leaves https",
       Fault{.method = "POST",
             .pathPattern = announce,
             .addHeaders = {{"Link", "<http://127.0.0.1:9/transfer/x>;rel=\"upload:default\""}},
             .dropHeaders = {"Link"}},
       "refusing the URL \"http://127.0.0.1:9/transfer/x\" from Drovik's reply: it does not use https",
       "Get response", false},
      {"upload answered 500",
       Fault{.method = "PUT", .pathPattern = "/transfer/.*", .status = 500, .body = "disk"}, "",
       "UploadPlugin Resp", true},
      {"publication answered 404",
       Fault{.method = "POST", .pathPattern = ".*/publishAll", .status = 404, .body = "gone"}, "", "Response",
       false},
  };
  std::string path = writePackage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from no plugins lets the size check below prove that this case registered exactly
    // one.
    sim_.withRegistration([](RegistrationState& reg) { reg.plugins.clear(); });
    sim_.clearFaults();
    sim_.clearRequests();
    sim_.addFault(c.fault);
    auto installed = InstallPlugin(session_, opened(path));
    EXPECT_EQ(installed ? "" : installed.error().message(), c.error);
    EXPECT_FALSE(log_.withMessage(c.loggedUnder).empty());
    // The registered UI extension stays, whatever failed after it.
    ASSERT_EQ(plugins().size(), 1u);
    EXPECT_EQ(plugins()[0].published, c.published);
    // Success here means that all four calls were sent, even when one of them was answered with an
    // error status.
    if (c.error.empty()) {
      EXPECT_EQ(installCalls(), installSequence(plugins()[0].id));
    }
  }
  // Records of all cases are still in the log. The last one under this message belongs to the
  // unclosed link, as the cases after it log no such header.
  auto header = log_.withMessage("pluginResp's header");
  ASSERT_FALSE(header.empty());
  std::string whole = header.back()["pluginResp.Header"];
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 204 No Content\r\n")) << whole;
  EXPECT_NE(whole.find("Link: <nope\r\n"), std::string::npos);

  // A manifest that is not an object is refused while opening, which takes no session, so nothing
  // can have been registered by then.
  sim_.clearFaults();
  auto notJson = dir_.path() / "broken.zip";
  writeZip(notJson, {{"manifest.json", "[]"}});
  EXPECT_FALSE(OpenPluginPackage(notJson.string()));
}

// The id goes into later URLs: anything but a text is refused, by its type;
// one nested too deep is refused before it is parsed.
TEST_F(PluginTest, RegistrationIdMustBeAText) {
  std::string path = writePackage();
  // Each first member is raw JSON placed after "id": in the reply, so 42 gives {"id":42}. "[[]]"
  // stays well within the 64 levels and so reaches the type check, while the 200,000 arrays are
  // stopped by the depth check.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(200000, '[') + std::string(200000, ']'), "nested deeper than 64 levels"},
      {"[[]]", "its id is array, not a text"},
      {"42", "its id is number, not a text"},
      {R"({"value":"x"})", "its id is object, not a text"},
  };
  for (const auto& [id, refusal] : cases) {
    SCOPED_TRACE(refusal);
    sim_.clearRequests();
    sim_.clearFaults();
    sim_.addFault(
        Fault{.method = "POST", .pathPattern = "/cloudapi/extensions/ui", .body = R"({"id":)" + id + "}"});
    auto installed = InstallPlugin(session_, opened(path));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "decode the UI extension: " + refusal);
    // The one request is the registration itself; without a usable id there is no URL to announce
    // the file to.
    EXPECT_EQ(sim_.requests().size(), 1u) << "nothing is sent after the registration";
  }
}

// A list whose record holds an id nested far deeper than any real reply is
// parsed and dropped without exhausting the stack, and fails the query.
TEST_F(PluginTest, ListWithAnIdNestedTooDeepFailsTheQuery) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  sim_.addFault(Fault{.method = "GET",
                      .pathPattern = "/cloudapi/extensions/ui",
                      .body = R"([{"pluginName":"Lumtra","id":)" + deep + "}]"});
  auto found = QueryPlugin(session_);
  ASSERT_FALSE(found);
  // Only the beginning is compared, which leaves the wording of the decoding error open.
  EXPECT_TRUE(found.error().message().starts_with("decode plugin list: ")) << found.error().message();
}

TEST_F(PluginTest, QueryFindsTheFirstProductPlugin) {
  // Finding nothing is a success with an empty id, so callers must test the text as well as the
  // result.
  auto none = QueryPlugin(session_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  addPlugin("Other");
  // Another product stands before it and a second Lumtra after it, so neither "take the first
  // record" nor "take the last match" would return this id.
  std::string first = addPlugin("Lumtra");
  addPlugin("Lumtra");
  auto found = QueryPlugin(session_);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, first);
  EXPECT_EQ(log_.withMessage("QueryPlugin").size(), 2u);  // the records after the match are not looked at

  sim_.addFault(Fault{.pathPattern = "/cloudapi/extensions/ui",
                      .status = 500,
                      .body = R"({"minorErrorCode":"X","message":"down"})"});
  // A server error has to stay distinct from the empty id that means no such plugin.
  EXPECT_FALSE(QueryPlugin(session_));
}

TEST_F(PluginTest, RemovalOnlyLogsRefusalsButStopsOnTransportFailure) {
  std::string id = addPlugin("Lumtra");
  // Applies to one request only, so it is used up by the time the second half of the test adds its
  // own fault on the same path.
  sim_.addFault(
      Fault{.method = "DELETE", .pathPattern = ".*/plugin", .status = 404, .body = "no file", .times = 1});
  ASSERT_TRUE(RemovePlugin(session_, id));
  // The uploaded file is deleted first, then the extension. The 404 for the file does not keep the
  // second call from being sent.
  EXPECT_EQ(calls(), (std::vector<std::string>{"DELETE /cloudapi/extensions/ui/" + id + "/plugin",
                                               "DELETE /cloudapi/extensions/ui/" + id}));
  EXPECT_EQ(log_.withMessage("Delete with issue").front()["response"], "no file");
  EXPECT_TRUE(plugins().empty());
  auto urls = log_.withMessage("Remove Plugin");
  // Two records for each DELETE, first the URL and then the status, so index 1 holds the 404 of
  // the file's removal.
  ASSERT_EQ(urls.size(), 4u);
  EXPECT_EQ(urls[0]["url "], sim_.url() + "/cloudapi/extensions/ui/" + id + "/plugin");
  EXPECT_EQ(urls[1]["resp.code"], 404);

  id = addPlugin("Lumtra");
  sim_.clearRequests();
  // The redirect leads to a local port where no server is expected, so the call ends in an error
  // and not in a status that could be logged and passed over.
  sim_.addFault(Fault{.method = "DELETE",
                      .pathPattern = ".*/plugin",
                      .status = 307,
                      .redirectTo = "https://127.0.0.1:1/gone"});
  EXPECT_FALSE(RemovePlugin(session_, id));
  EXPECT_EQ(calls(), std::vector<std::string>{"DELETE /cloudapi/extensions/ui/" + id + "/plugin"});
  // The extension is still registered because its own DELETE is not sent after the failure.
  EXPECT_EQ(plugins().size(), 1u);
  EXPECT_FALSE(log_.withMessage("Can't delete").empty());
}

TEST_F(PluginTest, ReplacementCreatesOrUpdatesTheAccountAndReplacesOnlyTheFirstPlugin) {
  // The characters &, < and > have a meaning in XML, the format of the account replies, so the
  // password stored at the end shows whether it came through unchanged.
  const std::string password = "Svc&<Passw0rd>";
  model::Drovik drovik;
  drovik.URL = sim_.url();
  drovik.ServiceUser = "lumtra-svc";
  drovik.ServicePass = password;
  std::string path = writePackage(kManifest, 200000);
  std::string bytes = kiv::testing::readFile(path);

  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool accountExists;
    std::vector<std::string> accountCalls;
  };
  // ORG and USER stand for ids filled in after the run. The update list begins with the same two
  // calls as the creation: the account is found to exist only when the creation does not succeed,
  // and then the user is looked up, the role queried again and the user changed.
  const std::vector<std::string> create = {"GET /api/admin/roles/query", "POST /api/admin/org/ORG/users"};
  const std::vector<std::string> update = {"GET /api/admin/roles/query", "POST /api/admin/org/ORG/users",
                                           "GET /api/admin/users/query", "GET /api/admin/roles/query",
                                           "PUT /api/admin/user/USER"};
  // In the last case the account does not exist at the start, yet a creation answered with 200 is
  // not taken as done, so the update calls follow.
  const Case cases[] = {
      {"new account", {}, false, create},
      {"existing account", {}, true, update},
      {"creation answered 200",
       {Fault{.method = "POST", .pathPattern = ".*/users", .status = 200}},
       false,
       update},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.withState([](sim::DrovikState& state) { state.users.erase("lumtra-svc@System"); });
    // The old password differs from the new one, so the check on account.password fails if the
    // update leaves it alone.
    if (c.accountExists) sim_.addUser("lumtra-svc", "System", "old-Passw0rd", {"Lumtra-Service"});
    sim_.withRegistration([](RegistrationState& reg) { reg.plugins.clear(); });
    std::string other = addPlugin("Other");
    std::string first = addPlugin("Lumtra");
    std::string second = addPlugin("Lumtra");
    sim_.clearFaults();
    for (const Fault& fault : c.faults) sim_.addFault(fault);
    // Comes after all the setup, so the list compared at the end begins with the first call of the
    // replacement.
    sim_.clearRequests();

    ASSERT_TRUE(CreateServiceAccountAndReplacePlugin(drovik, session_, opened(path)));

    const auto [account, orgId] = sim_.withState([](sim::DrovikState& state) {
      return std::pair(state.users.at("lumtra-svc@System"), state.orgIds.at("System"));
    });
    EXPECT_EQ(account.password, password);
    EXPECT_EQ(account.roles, std::vector<std::string>{"Lumtra-Service"});

    auto now = plugins();
    // Three plugins less the first Lumtra plus the new one. The new one is appended, so the two
    // survivors keep their order in front of it.
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0].id, other);
    EXPECT_EQ(now[1].id, second);
    const SimUiPlugin& installed = now[2];
    EXPECT_TRUE(installed.published);
    EXPECT_EQ(installed.receivedSha256, sha256Hex(bytes));
    // Compares the stored upload byte for byte, beyond the digest.
    EXPECT_EQ(sim_.withRegistration([&](RegistrationState& reg) { return reg.keptUploads.at(installed.id); }),
              bytes);

    std::vector<std::string> expected;
    for (std::string call : c.accountCalls) {
      // The search is case-sensitive, so in "/api/admin/org/ORG/users" only the capitals are
      // replaced by the id.
      if (size_t at = call.find("ORG"); at != std::string::npos) call.replace(at, 3, orgId);
      if (size_t at = call.find("USER"); at != std::string::npos) call.replace(at, 4, account.id);
      expected.push_back(call);
    }
    // The account is settled first, then the plugins are listed, and the old plugin is deleted
    // before the new one is registered.
    for (std::string call :
         {std::string("GET /cloudapi/extensions/ui"), "DELETE /cloudapi/extensions/ui/" + first + "/plugin",
          "DELETE /cloudapi/extensions/ui/" + first}) {
      expected.push_back(call);
    }
    for (const std::string& call : installSequence(installed.id)) expected.push_back(call);
    EXPECT_EQ(installCalls(), expected);
    EXPECT_EQ(log_.withMessage("QueryPlugin").back()["pluginId "], first);
  }
  EXPECT_EQ(
      log_.withMessage("CreateServiceAccountAndReplacePlugin").front()["Found an existing plugin in Drovik"],
      sim_.url());
  expectNotLogged(password);
}

TEST_F(PluginTest, ReplacementInstallsWhenNothingIsFoundOrTheListFails) {
  model::Drovik drovik;
  drovik.URL = sim_.url();
  drovik.ServiceUser = "lumtra-svc";
  drovik.ServicePass = "Passw0rd!";
  std::string path = writePackage();

  // With no plugin registered the installation goes ahead directly, and the record that reports an
  // existing plugin must be absent.
  ASSERT_TRUE(CreateServiceAccountAndReplacePlugin(drovik, session_, opened(path)));
  auto lookups = log_.withMessage("QueryPlugin");
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups.back()["pluginId "], "");
  EXPECT_TRUE(log_.withMessage("CreateServiceAccountAndReplacePlugin").empty());

  // Restricted to GET because the registration is a POST to the same path and has to keep working.
  sim_.addFault(Fault{.method = "GET",
                      .pathPattern = "/cloudapi/extensions/ui",
                      .status = 400,
                      .body = R"({"minorErrorCode":"BAD_REQUEST","message":"no"})"});
  sim_.clearRequests();
  ASSERT_TRUE(CreateServiceAccountAndReplacePlugin(drovik, session_, opened(path)));
  EXPECT_EQ(log_.withMessage("Did not find the Plugin of Lumtra, continue to install.").size(), 1u);
  EXPECT_EQ(plugins().size(), 2u);  // both installations: the failed lookup removed nothing

  // Only the update's error is reported once the creation failed.
  sim_.addFault(Fault{.method = "GET",
                      .pathPattern = "/api/admin/users/query",
                      .status = 200,
                      .body = R"(<QueryResultRecords xmlns="urn:x"/>)"});
  // The account exists from the runs above, so creation is refused and the update begins. The
  // empty query result then hides the user from it.
  auto failed = CreateServiceAccountAndReplacePlugin(drovik, session_, opened(path));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "can't find Drovik user");
}

}  // namespace
}  // namespace kiv::drovik
