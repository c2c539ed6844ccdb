#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "log/log.hpp"
#include "net/auth_transport.hpp"
#include "net/curl_transport.hpp"
#include "net/http.hpp"
#include "net/tracing_transport.hpp"
#include "net/wire.hpp"
#include "sim/drovik_sim.hpp"
#include "testutil/log_capture.hpp"
#include "testutil/tls_server.hpp"
#include "util/fd.hpp"

// The HTTP chain against the simulator: dumps and their limit, masking on
// the wire, redirects, connection reuse, gzip and streamed uploads.
namespace kiv::net {
namespace {

using kiv::sim::DrovikSim;
using kiv::sim::Fault;

constexpr std::int64_t kLimit = 1048576;

Request get(const std::string& url) {
  Request request;
  request.url = url;
  return request;
}

Request post(const std::string& url, std::string body) {
  Request request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  return request;
}

std::vector<std::string> messages(const kiv::testing::LogCapture& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& record : log.withMessage(prefix, true)) out.push_back(record["msg"]);
  return out;
}

class TransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> client(const std::string& token = "") {
    auto built = token.empty() ? newClientWithTrustCert(sim_.certificate())
                               : newDrovikClientWithTrustCert(sim_.certificate(), token);
    EXPECT_TRUE(built) << built.error().message();
    return *built;
  }

  kiv::testing::LogCapture log_;
  DrovikSim sim_;
};

TEST_F(TransportTest, ConstructorsRefuseMissingParts) {
  EXPECT_EQ(newTracingTransport(nullptr, kLimit).error().message(), "RoundTripper is empty");
  EXPECT_EQ(newAuthTransport(nullptr, "t").error().message(), "RoundTripper is empty");
  auto base = CurlTransport::create(nullptr);
  ASSERT_TRUE(base);
  EXPECT_EQ(newAuthTransport(*base, "").error().message(), "empty accessToken");
  EXPECT_EQ(newDrovikClientWithTrustCert(nullptr, "").error().message(), "empty accessToken");
  log::uninstall();
  EXPECT_EQ(newTracingTransport(*base, kLimit).error().message(), "logger is not initialized");
  EXPECT_EQ(newClientWithTrustCert(nullptr).error().message(), "logger is not initialized");
}

TEST_F(TransportTest, RequestDumpKeepsBodyUpToTheLimitExactly) {
  auto http = client();
  std::string url = sim_.url() + "/sim/echo?size=0";
  size_t head = requestHead(post(url, std::string(1000000, 'x'))).size();  // same digits in Content-Length
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    sim_.clearRequests();
    std::string body(kLimit - head + extra, 'x');
    ASSERT_TRUE(http->send(post(url, body)));
    ASSERT_EQ(sim_.requests().size(), 1u);
    EXPECT_EQ(sim_.requests()[0].body.size(), body.size());  // the server always gets all of it
    auto sent = messages(log_, "Sending HTTP request: ");
    ASSERT_FALSE(sent.empty());
    const std::string& dump = sent.back();
    if (extra == 0) {
      EXPECT_TRUE(dump.ends_with(body + "\"")) << dump.substr(0, 300);
    } else {
      EXPECT_TRUE(dump.ends_with("\\r\\n\\r\\n\"")) << dump.substr(0, 300);
      EXPECT_EQ(dump.find("xxxxxxxx"), std::string::npos);
    }
  }
}

TEST_F(TransportTest, LargeResponseIsLoggedAsHeadButDeliveredWhole) {
  Request large = get(sim_.url() + "/sim/echo?size=2000000");
  large.budget = budget::kExtensionList;
  auto response = client()->send(large);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body.size(), 2000000u);
  auto received = messages(log_, "Received HTTP response: ");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].starts_with("Received HTTP response: \"HTTP/1.1 200 OK\\r\\n"));
  EXPECT_TRUE(received[0].ends_with("\\r\\n\\r\\n\""));
}

TEST_F(TransportTest, CredentialsAreMaskedInEveryDump) {
  sim_.addFault(Fault{.method = "POST",
                      .pathPattern = "/cloudapi/1.0.0/tokens",
                      .body = R"({"name":"ext","token":"tok-SECRET-value"})",
                      .addHeaders = {{"X-Tarsel-Ostrel-Access-Token", "hdr-SECRET-value"}}});
  auto http = client("bearer-SECRET-value");
  Request basic =
      post(sim_.url() + "/sim/echo", "<root:User><root:Password>pw-SECRET-value</root:Password></root:User>");
  basic.setHeader("Authorization", "Basic YmFzaWMtU0VDUkVULXZhbHVl");
  basic.setHeader("X-Ostrel-Authorization", "ostrel-SECRET-value");
  ASSERT_TRUE(client()->send(basic));
  ASSERT_TRUE(http->send(post(sim_.url() + "/cloudapi/1.0.0/tokens", "{}")));

  // The server got the real values.
  auto requests = sim_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Basic YmFzaWMtU0VDUkVULXZhbHVl");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer bearer-SECRET-value");
  // The log did not.
  std::string text = log_.text();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("YmFzaWMtU0VDUkVULXZhbHVl"), std::string::npos);
  auto sent = messages(log_, "Sending HTTP request: ");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("\\r\\nAuthorization: ******\\r\\n"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("X-Ostrel-Authorization: ******\\r\\n"), std::string::npos);
  EXPECT_NE(sent[0].find("<root:Password>******</root:Password>"), std::string::npos);
  EXPECT_NE(sent[1].find("\\r\\nAuthorization: ******\\r\\n"), std::string::npos) << sent[1];
  auto received = messages(log_, "Received HTTP response: ");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[1].find("X-Tarsel-Ostrel-Access-Token: ******\\r\\n"), std::string::npos) << received[1];
  EXPECT_NE(received[1].find(R"({\"name\":\"ext\",\"token\":\"******\"})"), std::string::npos) << received[1];
}

// HTTP/2 servers must spell header names in lower case: the dump writes them
// canonically, so that the masking pattern still finds the token.
TEST_F(TransportTest, ResponseHeaderNamesAreCanonicalInTheDump) {
  EXPECT_EQ(canonicalHeaderName("x-tARSEL-ostrel-access-token"), "X-Tarsel-Ostrel-Access-Token");
  EXPECT_EQ(canonicalHeaderName("content-type"), "Content-Type");
  sim_.lowerCaseHeaders(true);
  sim_.addFault(
      Fault{.pathPattern = "/sim/echo", .addHeaders = {{"X-Tarsel-Ostrel-Access-Token", "hdr-SECRET"}}});
  auto response = client()->send(get(sim_.url() + "/sim/echo?size=3"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("X-Tarsel-Ostrel-Access-Token"), "hdr-SECRET");
  EXPECT_TRUE(std::any_of(response->headers.begin(), response->headers.end(), [](const ReplyHeader& h) {
    return h.name == "x-tarsel-ostrel-access-token";
  })) << "the reply came with lower-case names";
  auto received = messages(log_, "Received HTTP response: ");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].find("X-Tarsel-Ostrel-Access-Token: ******\\r\\n"), std::string::npos) << received[0];
  EXPECT_EQ(log_.text().find("SECRET"), std::string::npos);
}

// Replies are read into memory only up to a bound, the smaller of the
// transport's ceiling and the request's budget; beyond it the exchange is
// given up with an error naming the URL and the bound, compressed replies
// counted as decoded.
TEST_F(TransportTest, ReplyBeyondTheBoundIsRefused) {
  struct Case {
    std::uint64_t ceiling;
    std::uint64_t budget;
    const char* bound;
  } const cases[] = {
      {1 << 20, 4 << 20, "1 MiB"},
      {32 << 20, 256 << 10, "256 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    CurlTransportOptions options;
    options.maxReplyBytes = c.ceiling;
    auto transport = CurlTransport::create(sim_.certificate(), options);
    ASSERT_TRUE(transport);
    HttpClient http(*transport);
    auto budgeted = [&](const std::string& url) {
      Request request = get(url);
      request.budget.bytes = c.budget;
      return request;
    };
    const auto bound = std::min(c.ceiling, c.budget);
    EXPECT_TRUE(http.send(budgeted(fmt::format("{}/sim/echo?size={}", sim_.url(), bound * 9 / 10))));
    for (const std::string& query :
         {fmt::format("size={}", bound + bound / 10), fmt::format("size={}&type=text/plain", bound * 3)}) {
      SCOPED_TRACE(query);
      std::string url = sim_.url() + "/sim/echo?" + query;
      auto response = http.send(budgeted(url));
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(),
                fmt::format("Get \"{}\": the reply is larger than {}, the most that is read", url, c.bound));
    }
  }
}

TEST_F(TransportTest, SilentPeerIsGivenUpWithTheUrl) {
  CurlTransportOptions options;
  options.exchange.stallLimit = std::chrono::seconds(1);
  auto transport = CurlTransport::create(sim_.certificate(), options);
  ASSERT_TRUE(transport);
  HttpClient http(*transport);
  // Well past the stall, which also holds the session tickets that come
  // after the handshake.
  sim_.addFault(Fault{.pathPattern = "/sim/echo", .delay = std::chrono::seconds(3)});
  std::string url = sim_.url() + "/sim/echo";
  auto response = http.send(post(url, "ping"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "Post \"" + url + "\": no byte moved for 1 s, the server does not answer");
}

TEST_F(TransportTest, TlsHandshakeHasALimitOfItsOwn) {
  kiv::testing::TlsServer mute({}, kiv::testing::TlsServer::Mode::Mute);
  CurlTransportOptions options;
  options.exchange.handshakeLimit = std::chrono::seconds(1);
  auto transport = CurlTransport::create(nullptr, options);
  ASSERT_TRUE(transport);
  HttpClient http(*transport);
  std::string url = "https://127.0.0.1:" + std::to_string(mute.port()) + "/";
  auto response = http.send(get(url));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "Get \"" + url + "\": TLS handshake timeout: no handshake within 1000 ms");
}

// Whatever a server redirects to, the exchange never leaves https and never
// carries a body to another origin.
TEST_F(TransportTest, RedirectsKeepToHttpsAndBodiesToTheirOrigin) {
  DrovikSim plain({.tls = false});
  struct Case {
    const char* name;
    std::string target;
    int status;
    bool withBody;
    std::string error;  // empty when the redirect is followed
  } cases[] = {
      {"302 to http", plain.url() + "/sim/echo", 302, false, "refusing a redirect from https to"},
      {"307 to http", plain.url() + "/sim/echo", 307, true, "refusing a redirect from https to"},
      {"307 with body to another https origin", sim_.url("localhost") + "/sim/echo", 307, true,
       "refusing to send the request body again to another origin"},
      {"307 without body to another https origin", sim_.url("localhost") + "/sim/echo", 307, false, ""},
  };
  auto http = client("tok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.clearRequests();
    sim_.clearFaults();
    sim_.addFault(Fault{.pathPattern = "/sim/away", .status = c.status, .redirectTo = c.target});
    Request request =
        c.withBody ? post(sim_.url() + "/sim/away", "pass=S3cret") : get(sim_.url() + "/sim/away");
    auto response = http->send(request);
    if (c.error.empty()) {
      ASSERT_TRUE(response) << response.error().message();
      ASSERT_EQ(sim_.requests().size(), 2u);
      EXPECT_FALSE(sim_.requests()[1].hasHeader("Authorization"));
    } else {
      ASSERT_FALSE(response);
      EXPECT_NE(response.error().message().find(c.error), std::string::npos) << response.error().message();
      EXPECT_EQ(sim_.requests().size(), 1u) << "nothing went to the target";
    }
  }
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(TransportTest, FollowsTenRedirectsAndStopsAtTheEleventh) {
  auto http = client("tok");
  auto ten = http->send(get(sim_.url() + "/sim/redirect/10"));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "arrived");
  auto requests = sim_.requests();
  ASSERT_EQ(requests.size(), 11u);
  for (const auto& request : requests)
    EXPECT_EQ(request.header("Authorization"), "Bearer tok") << request.path;
  EXPECT_EQ(messages(log_, "Sending HTTP request: ").size(), 11u);  // each hop traced

  sim_.clearRequests();
  auto eleven = http->send(get(sim_.url() + "/sim/redirect/11"));
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().is(Error("stopped after 10 redirects")));
  EXPECT_EQ(eleven.error().message(), "Get \"/sim/redirect/0\": stopped after 10 redirects");
  EXPECT_EQ(sim_.requests().size(), 11u);
}

TEST_F(TransportTest, RedirectMethodsAndBodies) {
  auto http = client();
  // 302 turns a POST into a GET without body; 307 repeats it.
  ASSERT_TRUE(http->send(post(sim_.url() + "/sim/redirect/1", "payload")));
  ASSERT_TRUE(http->send(post(sim_.url() + "/sim/redirect/1?status=307", "payload")));
  auto requests = sim_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].body, "payload");
}

TEST_F(TransportTest, CredentialsStayWithTheFirstOrigin) {
  sim_.addFault(Fault{.pathPattern = "/sim/away", .redirectTo = sim_.url("localhost") + "/sim/echo"});
  sim_.addFault(Fault{.pathPattern = "/sim/back", .redirectTo = sim_.url() + "/sim/echo"});
  auto http = client("tok");
  ASSERT_TRUE(http->send(get(sim_.url() + "/sim/away")));
  ASSERT_TRUE(http->send(get(sim_.url("localhost") + "/sim/back")));
  Request basic = get(sim_.url() + "/sim/away");
  basic.setHeader("Authorization", "Basic dTpw");
  basic.setHeader("Accept", "text/plain");
  ASSERT_TRUE(client()->send(basic));

  auto requests = sim_.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(requests[1].hasHeader("Authorization"));  // 127.0.0.1 -> localhost
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(requests[3].hasHeader("Authorization"));  // localhost -> 127.0.0.1
  EXPECT_EQ(requests[4].header("Authorization"), "Basic dTpw");
  EXPECT_FALSE(requests[5].hasHeader("Authorization"));
  EXPECT_EQ(requests[5].header("Accept"), "text/plain");  // other headers follow
}

TEST_F(TransportTest, OneConnectionAndHandshakeForManyRequests) {
  auto http = client("tok");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(http->send(post(sim_.url() + "/sim/echo", "ping")));
  ASSERT_TRUE(http->send(get(sim_.url() + "/sim/redirect/3")));
  EXPECT_EQ(sim_.handshakes(), 1);
  EXPECT_EQ(sim_.connections(), 1u);
}

TEST_F(TransportTest, AsksForGzipAndHandsOverTheDecodedReply) {
  std::string url = sim_.url() + "/sim/echo?size=5000&type=text/plain";
  // A caller that asks for an encoding itself gets the reply as sent: compressed.
  Request raw = get(url);
  raw.setHeader("Accept-Encoding", "gzip");
  auto compressed = client()->send(raw);
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->header("Content-Encoding"), "gzip");
  ASSERT_GE(compressed->body.size(), 2u);
  EXPECT_EQ(compressed->body.bytes().substr(0, 2), "\x1f\x8b");

  auto response = client()->send(get(url));
  ASSERT_TRUE(response);
  EXPECT_EQ(sim_.requests().back().header("Accept-Encoding"), "gzip");
  EXPECT_EQ(response->body, std::string(5000, 'x'));
  EXPECT_FALSE(response->header("Content-Encoding"));
  EXPECT_FALSE(response->header("Content-Length"));
}

TEST_F(TransportTest, StreamsAFileWithChunkedCoding) {
  kiv::testing::TempDir dir;
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  kiv::testing::writeFile(dir.path() / "plugin.zip", content);
  kiv::Fd package(::open((dir.path() / "plugin.zip").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(package);
  Request upload;
  upload.method = "PUT";
  upload.url = sim_.url() + "/sim/echo";
  upload.bodyFile = FileBody{package.get(), content.size()};
  upload.budget = budget::kExtensionList;  // the echo sends the file back
  auto response = client()->send(upload);
  ASSERT_TRUE(response) << response.error().message();
  auto requests = sim_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(requests[0].hasHeader("Content-Length"));
  EXPECT_TRUE(requests[0].body == content);
  // Too long for the log: the head only, and the file was not read for it.
  auto sent = messages(log_, "Sending HTTP request: ");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].ends_with("Transfer-Encoding: chunked\\r\\nAccept-Encoding: gzip\\r\\n\\r\\n\""))
      << sent[0];

  // A small file is shown whole.
  kiv::testing::writeFile(dir.path() / "small.txt", "small file");
  kiv::Fd small(::open((dir.path() / "small.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(small);
  upload.bodyFile = FileBody{small.get(), 10};
  ASSERT_TRUE(client()->send(upload));
  EXPECT_TRUE(messages(log_, "Sending HTTP request: ").back().ends_with("\\r\\n\\r\\nsmall file\""));
}

// An option libcurl refuses (here a path beyond its input limit) ends the
// exchange before anything is sent, naming the option, instead of going out
// without it.
TEST_F(TransportTest, ARefusedOptionIsAnErrorAndNothingIsSent) {
  CurlTransportOptions options;
  options.caFile = std::string(9'000'000, 'c');
  auto transport = CurlTransport::create(sim_.certificate(), options);
  ASSERT_TRUE(transport);
  auto response = (*transport)->roundTrip(get(sim_.url() + "/sim/echo"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "failed to set the HTTP option CURLOPT_CAINFO: A libcurl function was given a bad argument");
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(TransportTest, ConnectionFailureComesBackAfterTheRequestRecord) {
  std::string url;
  {
    DrovikSim stopped;
    url = stopped.url() + "/sim/echo";
  }
  auto response = client()->send(get(url));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message().starts_with("Get \"" + url + "\": ")) << response.error().message();
  EXPECT_EQ(messages(log_, "Sending HTTP request: ").size(), 1u);
  EXPECT_EQ(messages(log_, "Received HTTP response: ").size(), 0u);
}

}  // namespace
}  // namespace kiv::net
