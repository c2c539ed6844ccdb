#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_helpers.hpp"
#include "testutil/log_capture.hpp"

namespace kiv::net {
namespace {

Response reply(int status, std::string reason, std::string body) {
  Response response;
  response.status = status;
  response.reason = PeerText(std::move(reason));
  response.body = PeerText(std::move(body));
  return response;
}

// The values sit on both edges of the range: 199 and 300 fail, 200 and 299 pass. A redirect is
// therefore an error too.
TEST(CheckRespStatus, AcceptsOnly2xx) {
  for (int status : {200, 201, 204, 299}) EXPECT_TRUE(checkRespStatus(reply(status, "", ""), "m")) << status;
  for (int status : {199, 300, 401, 404, 500})
    EXPECT_FALSE(checkRespStatus(reply(status, "", ""), "m")) << status;
}

TEST(CheckRespStatus, ErrorNamesStatusAndBodyAndIsLogged) {
  kiv::testing::LogCapture log;
  auto checked = checkRespStatus(reply(404, "Not Found", "oops"), "list extension");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "list extension, server responded non-ok status 404 Not Found, detail: oops");
  auto records = log.withMessage("");
  // One failed check writes exactly one record, carrying the same text as the returned error.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["error"], checked.error().message());

  // Without a reason phrase on the wire (HTTP/2), the standard one; a broken body reads as empty.
  Response broken = reply(500, "", "partial");
  broken.bodyReadFailed = true;
  EXPECT_EQ(checkRespStatus(broken, "x").error().message(),
            "x, server responded non-ok status 500 Internal Server Error, detail: ");
}

TEST(StatusText, WithoutAReasonOnTheWireEveryRegisteredCodeHasItsPhrase) {
  struct Case {
    int status;
    std::string text;
  } cases[] = {
      {102, "102 Processing"},
      {103, "103 Early Hints"},
      {200, "200 OK"},
      {207, "207 Multi-Status"},
      {226, "226 IM Used"},
      {305, "305 Use Proxy"},
      {407, "407 Proxy Authentication Required"},
      {413, "413 Request Entity Too Large"},
      {414, "414 URI Too Long"},
      {416, "416 Range Not Satisfiable"},
      {417, "417 Expectation Failed"},
      {421, "421 Misdirected Request"},
      {422, "422 Unprocessable Entity"},
      {425, "425 Too Early"},
      {431, "431 Request Header Fields Too Large"},
      {451, "451 Unavailable For Legal Reasons"},
      {505, "505 HTTP Version Not Supported"},
      {507, "507 Insufficient Storage"},
      {511, "511 Network Authentication Required"},
      // Reserved or unregistered: the bare code.
      {306, "306"},
      {418, "418"},
      {599, "599"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.status, "", "").statusText(), c.text);
  // The registered phrase for 507 is just a fallback for an empty reason, so "Full" is used here.
  EXPECT_EQ(reply(507, "Full", "").statusText(), "507 Full") << "the server's own phrase wins";
}

// After a failed read the log says "nil" even though "half" had arrived, so a cut-off body cannot
// pass for a whole one.
TEST(LogResponseAndClose, LogsBodyOrNil) {
  kiv::testing::LogCapture log;
  logResponseAndClose("create user", reply(403, "Forbidden", "denied"));
  Response broken = reply(500, "", "half");
  broken.bodyReadFailed = true;
  logResponseAndClose("update user", broken);
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "create user");
  EXPECT_EQ(records[0]["response"], "denied");
  EXPECT_EQ(records[1]["msg"], "update user");
  EXPECT_EQ(records[1]["response"], "nil");
}

// The first element is the base URL. Alone it comes back unchanged; once others follow, they
// replace its path but keep user, port, query and fragment. Dot segments are resolved:
// "/a/./b/../c//d/" loses ".", the pair "b/..", the doubled slash and the final one, leaving
// "/a/c/d", and ".." cannot climb above the root. Elements count as unescaped, so "%" becomes
// "%25". A base that is no URL gives an empty string.
TEST(JoinURLPath, Cases) {
  struct Case {
    std::vector<std::string> paths;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{"https://drovik.example:8443/base/"}, "https://drovik.example:8443/base/"},
      {{"https://drovik.example/x", "/cloudapi/extensions/api"},
       "https://drovik.example/cloudapi/extensions/api"},
      {{"https://drovik.example", "/api/admin/extension/service", "identifier", "apifilters"},
       "https://drovik.example/api/admin/extension/service/identifier/apifilters"},
      {{"https://drovik.example", "/cloudapi/extensions/api", "urn:ostrel:extension-api:Tarsel:Lumtra:1.0.0"},
       "https://drovik.example/cloudapi/extensions/api/urn:ostrel:extension-api:Tarsel:Lumtra:1.0.0"},
      {{"https://drovik.example", "/a/./b/../c//d/", ""}, "https://drovik.example/a/c/d"},
      {{"https://drovik.example", "/../../a"}, "https://drovik.example/a"},
      {{"https://drovik.example", "relative", "x"}, "https://drovik.example/relative/x"},
      {{"https://drovik.example", "a b?c#d%e", "$&+,;=@~"},
       "https://drovik.example/a%20b%3Fc%23d%25e/$&+,;=@~"},
      {{"https://user@drovik.example:8443/x?q=1#frag", "/y"}, "https://user@drovik.example:8443/y?q=1#frag"},
      {{"not a url", "/y"}, ""},
  };
  for (const Case& c : cases) {
    // front() is undefined on an empty vector, hence the substitute label for the first case.
    EXPECT_EQ(joinURLPath(c.paths), c.expected) << (c.paths.empty() ? "(none)" : c.paths.front());
  }
}

}  // namespace
}  // namespace kiv::net
