/*
 * Runs `connect` against a simulated Drovik and compares what it prints, and the runtime file,
 * with what the case allows. Small builders turn a method, a path and one defect into a
 * `sim::Fault`; a parameterised test feeds a table of these to `sim_`, while the tests after it
 * measure things a table row cannot, such as memory use, log masking and TLS refusal. The order
 * inside a test matters: a successful first connect, where needed, comes before the fault, and the
 * runtime file is read just before the run under test. Success is recognised by the printed text,
 * since a failed connect here can still exit with status 0.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "testutil/connect_fixture.hpp"
#include "testutil/text_checks.hpp"
#include "testutil/tls_server.hpp"

// A Drovik server that misbehaves at each step of `connect`: every run ends
// with an error the operator can read, and the stored configuration stays as
// it was.
namespace kiv::testing {
namespace {

using kiv::testing::contains;

class HostilePeer : public ConnectTest {};

struct BadReply {
  const char* name;
  sim::Fault fault;
  const char* expected;            // in the printed error
  bool afterFirstConnect = false;  // the service account exists, so it is looked up
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter; without
// it, a failing case would be described by a dump of the struct's raw bytes.
void PrintTo(const BadReply& c, std::ostream* out) { *out << c.name; }

// Common start of the other builders: it sets what the fault matches and leaves the remaining
// members at their defaults, so a builder adds just its own defect.
sim::Fault on(const std::string& method, const std::string& path) {
  sim::Fault fault;
  fault.method = method;
  fault.pathPattern = path;
  return fault;
}

// The body is taken by value and moved into the fault because some rows build many megabytes. Rows
// that answer with XML or HTML pass their own type; leaving the default on the XML user query is
// what makes the "user_query_in_json" case.
sim::Fault reply(const std::string& method, const std::string& path, std::string body,
                 const std::string& type = "application/json;version=39.0") {
  sim::Fault fault = on(method, path);
  fault.body = std::move(body);
  fault.contentType = type;
  return fault;
}

// The rows that use this expect "transfer closed with", the start of libcurl's message for a body
// that ends early. They stop before the byte count, so the length of the normal reply does not
// matter.
sim::Fault truncated(const std::string& method, const std::string& path, size_t keep) {
  sim::Fault fault = on(method, path);
  fault.truncateAt = keep;
  return fault;
}

const std::string kLogin = "/cloudapi/1.0.0/sessions/provider";
const std::string kUsers = "/api/admin/users/query";
const std::string kCloudExtensions = "/cloudapi/extensions/api";
const std::string kTokens = "/cloudapi/1.0.0/tokens";
const std::string kUiExtensions = "/cloudapi/extensions/ui";
const std::string kQueryXml = "application/vnd.ostrel.admin.query+xml;version=39.0";

sim::Fault streamed(const std::string& method, const std::string& path, size_t bytes) {
  sim::Fault fault = on(method, path);
  fault.streamBytes = bytes;
  return fault;
}

// A Link value far longer than any real one, with a near-match of an
// extension service URL in it.
sim::Fault longLink() {
  // The genuine Link header is dropped first, so the forged one stands alone. Its 65,536 letters
  // "a" are valid hex digits and the "X" after them is not, so text that looks like an identifier
  // fails to fit only at the very end.
  sim::Fault fault = on("POST", kCloudExtensions);
  fault.dropHeaders = {"Link"};
  fault.addHeaders = {{"Link", "<https://127.0.0.1/api/admin/extension/service/" +
                                   std::string(64 * 1024, 'a') + "X>;rel=\"down\""}};
  return fault;
}

sim::Fault withoutAccessToken() {
  sim::Fault fault = on("POST", kLogin);
  fault.dropHeaders = {"X-Tarsel-Ostrel-Access-Token"};
  return fault;
}

class HostileReply : public ConnectTest, public ::testing::WithParamInterface<BadReply> {};

TEST_P(HostileReply, EndsWithAClearErrorAndChangesNothing) {
  const BadReply& c = GetParam();
  // This must run before `addFault`, or the fault would hit the preparing run as well. It also
  // precedes the snapshot, so the comparison below is with a connected configuration rather than a
  // new one.
  if (c.afterFirstConnect)
    ASSERT_NE(connect({"--mqtt"}, "yes\n").out.find("Successfully connected"), std::string::npos);
  sim_.addFault(c.fault);
  const std::string before = runtimeFile();
  auto result = connect({"--mqtt"}, "yes\n");
  // The failure is reported on standard output with status 0 and an empty standard error, so the
  // checks on the text are what tell a refused run from a successful one.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(contains(result.out, "Successfully connected")) << result.out;
  EXPECT_TRUE(contains(result.out, c.expected)) << "expected \"" << c.expected << "\" in:\n" << result.out;
  EXPECT_EQ(runtimeFile(), before) << "the configuration is unchanged";
  auto show = sandbox_.run({"show"});
  EXPECT_EQ(show.status, 0) << "the configuration still loads: " << show.err;
}

// The last argument turns `name` into part of the test's name, so names must be unique and hold
// only letters, digits and underscores. Sizes are chosen well past the bound they test: `24u <<
// 20` is 25,165,824 spaces against a 2 MiB limit, and the unclosed `<UserRecord` would give a
// syntax error instead if the whole body were parsed.
INSTANTIATE_TEST_SUITE_P(
    Replies, HostileReply,
    ::testing::Values(
        BadReply{"malformed_login_json", reply("POST", kLogin, R"({"id": "urn:x", "org": {)"),
                 "parse login reply: the body is not JSON"},
        BadReply{"login_without_access_token", withoutAccessToken(), "empty accessToken"},
        BadReply{"truncated_login_reply", truncated("POST", kLogin, 12), "transfer closed with"},
        BadReply{"login_answered_with_html",
                 reply("POST", kLogin, "<html><body>Gateway</body></html>", "text/html"),
                 "the body is not JSON"},
        BadReply{"malformed_user_query_xml",
                 reply("GET", kUsers, "<QueryResultRecords total=\"1\"><UserRecord name=\"x\"", kQueryXml),
                 "XML syntax error", true},
        BadReply{"user_query_in_json", reply("GET", kUsers, R"({"values": 5})"), "No document element found",
                 true},
        BadReply{"truncated_user_query", truncated("GET", kUsers, 40), "transfer closed with", true},
        BadReply{"oversized_user_query",
                 reply("GET", kUsers, "<QueryResultRecords>" + std::string(24u << 20, ' ') + "<UserRecord",
                       kQueryXml),
                 "the reply is larger than 2 MiB, the most that is read", true},
        BadReply{"deeply_nested_extension_list",
                 reply("GET", kCloudExtensions, std::string(200000, '[') + std::string(200000, ']')),
                 "decode extension list"},
        BadReply{"extension_list_of_wrong_types",
                 reply("GET", kCloudExtensions, R"({"resultTotal":"many","values":[{"id":7}]})"),
                 "cannot unmarshal number into field id"},
        BadReply{"truncated_ui_extension_reply", truncated("POST", kUiExtensions, 5), "transfer closed with"},
        BadReply{"token_reply_without_token", reply("POST", kTokens, R"({"id":"urn:x:token:1"})"),
                 "the reply holds no token", true},
        BadReply{"endless_login_reply", streamed("POST", kLogin, size_t{400} << 20),
                 "the reply is larger than 256 KiB, the most that is read"},
        BadReply{
            "link_of_64_kib", longLink(),
            "can not find extension uuid of urn:ostrel:extension-api:Tarsel:Lumtra:1.0.0 from link headers"},
        BadReply{"deeply_nested_plugin_id",
                 reply("POST", kUiExtensions,
                       R"({"id":)" + std::string(200000, '[') + std::string(200000, ']') + "}"),
                 "decode the UI extension: nested deeper than 64 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

// An oversized token would be stored on a line longer than the reader takes,
// locking every later command out of the configuration: the save refuses it.
TEST_F(HostilePeer, OversizedTokenIsNotSaved) {
  // The reply is well-formed JSON with a token of 131,072 characters, so it decodes normally and
  // the refusal has to come from the length.
  sim_.addFault(reply("POST", kTokens, R"({"token":")" + std::string(128u << 10, 'k') + "\"}"));
  const std::string before = runtimeFile();
  auto result = connect({"--mqtt"}, "yes\n");
  EXPECT_TRUE(contains(result.out + result.err, "is too long")) << result.out << result.err;
  EXPECT_EQ(runtimeFile(), before);
  EXPECT_EQ(sandbox_.run({"show"}).status, 0);
}

// The reply is read into memory only up to its bound: the process stays small
// however much a server sends.
TEST_F(HostilePeer, EndlessReplyKeepsMemoryFlat) {
  sim_.addFault(streamed("POST", kLogin, size_t{400} << 20));
  // GNU time runs the tool as its child and, with `%M`, reports the peak resident size in KiB on
  // standard error.
  std::vector<std::string> args = {"-f", "maxrss=%M", KIV_SANDBOX_BIN};
  for (const std::string& arg : connectArgs({"--mqtt"})) args.push_back(arg);
  auto result = runProgram("/usr/bin/time", args, sandbox_.env(), "yes\n");
  EXPECT_TRUE(contains(result.out, "the reply is larger than 256 KiB")) << result.out;
  // The report follows whatever the tool itself wrote to standard error, hence the search from the
  // end; 7 is the length of "maxrss=".
  size_t at = result.err.rfind("maxrss=");
  ASSERT_NE(at, std::string::npos) << result.err;
  long kib = std::stol(result.err.substr(at + 7));
  // Reading the whole 400 MiB reply would take more than 400 MiB with either build;
  // AddressSanitizer's shadow and quarantine raise the floor of the bounded read.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kFlatKib = 320 * 1024;
#else
  // 131,072 KiB is 128 MiB, less than a third of the 400 MiB offered, so a run that kept the whole
  // reply could not pass.
  constexpr long kFlatKib = 128 * 1024;
#endif
  EXPECT_LT(kib, kFlatKib) << "the process grew to " << kib << " KiB";
}

// Servers that speak HTTP/2 spell header names in lower case: the session
// token is masked in the log all the same.
TEST_F(HostilePeer, LowerCaseTokenHeaderIsMaskedInTheLog) {
  sim_.lowerCaseHeaders(true);
  auto result = connect({"--mqtt"}, "yes\n");
  ASSERT_TRUE(contains(result.out, "Successfully connected")) << result.out;
  std::string log = readFile(sandbox_.logFile());
  EXPECT_FALSE(contains(log, "x-tarsel-ostrel-access-token")) << "dumps use the canonical spelling";
  EXPECT_TRUE(contains(log, "X-Tarsel-Ostrel-Access-Token: ******")) << log.substr(0, 2000);
  std::vector<std::string> tokens;
  // The tokens are copied out of the simulator's state, so the search for them happens after the
  // callback has returned.
  sim_.withState([&tokens](sim::DrovikState& state) {
    for (const auto& [token, login] : state.tokens) tokens.push_back(token);
  });
  // With an empty list the next check would have nothing to look for and would prove nothing.
  ASSERT_FALSE(tokens.empty());
  expectSecretsHidden(result, tokens);
}

TEST_F(HostilePeer, CertificateForAnotherHostIsRefused) {
  sim::DrovikSim wrongName(sim::DrovikSimOptions{.cert = makeSelfSigned(forHostOnly("drovik.example"))});
  auto args = connectArgs({"--mqtt"});
  // Relies on `connectArgs` putting the URL option at index 1; if that order changes, this
  // overwrites another option. The server refused below uses the same replacement.
  args[1] = "--url=" + wrongName.url();
  const std::string before = runtimeFile();
  // The "yes" on standard input means a refusal cannot be put down to an unanswered certificate
  // question.
  auto result = sandbox_.run(args, "yes\n");
  EXPECT_FALSE(contains(result.out, "Successfully connected")) << result.out;
  EXPECT_TRUE(contains(result.out, "no alternative certificate subject name matches")) << result.out;
  EXPECT_EQ(runtimeFile(), before);
  EXPECT_TRUE(wrongName.requests().empty()) << "no request reaches a server that failed verification";
}

TEST_F(HostilePeer, ServerThatNeverAnswersIsGivenUpAfterTheHandshakeLimit) {
  // A separate server is needed because faults in `sim_` act on HTTP requests, and this run must
  // stall before one can be sent.
  TlsServer silent({}, TlsServer::Mode::Mute);
  auto args = connectArgs({"--mqtt"});
  args[1] = "--url=https://127.0.0.1:" + std::to_string(silent.port());
  const std::string before = runtimeFile();
  auto result = sandbox_.run(args, "yes\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(contains(result.out, "timeout")) << result.out;
  EXPECT_EQ(runtimeFile(), before);
}

}  // namespace
}  // namespace kiv::testing
