/*
 * Fetches certificates from TLS servers that the tests start on loopback, and checks what is
 * reported about them. The tests follow the path of a fetch: splitting a URL into host and port,
 * connecting directly or through a proxy, completing the handshake, and describing the certificate
 * received. Results are compared with the certificate the server was given, with the output of the
 * openssl program or with fixed texts. Failures are covered as well: silent servers, closed ports,
 * malformed ports and connections cut during the client's writes.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "net/certificate.hpp"
#include "testutil/certs.hpp"
#include "testutil/connect_proxy.hpp"
#include "testutil/sandbox.hpp"
#include "testutil/sigpipe.hpp"
#include "testutil/tls_server.hpp"

namespace kiv::net {
namespace {

namespace t = kiv::testing;
using namespace std::chrono_literals;
using t::TlsServer;

// A row with a non-empty error expects failure; its host and port are then never compared, so the
// "" and -1 there only fill the fields.
struct HostPortCase {
  std::string url;
  std::string host;
  int port;
  std::string error;  // expected error text; "*" for any parser error
};

TEST(GetHostPortForSSL, TakesHostAndPortOfHttpsUrls) {
  const HostPortCase cases[] = {
      {"https://drovik.example.com", "drovik.example.com", 443, ""},
      {"https://drovik.example.com/", "drovik.example.com", 443, ""},
      {"https://drovik.example.com:8443/cloud/api", "drovik.example.com", 8443, ""},
      {"HTTPS://Drovik.Example.COM:8443", "drovik.example.com", 8443, ""},
      {"https://10.0.0.5:9443/x?y=1", "10.0.0.5", 9443, ""},
      {"http://drovik.example.com", "", -1, "Invalid url. It should start with 'https://'"},
      {"drovik.example.com", "", -1, "Invalid url. It should start with 'https://'"},
      {"", "", -1, "Invalid url. It should start with 'https://'"},
      {"https://drovik.example.com:", "", -1, "parsing \"\": invalid syntax"},
      {"https://drovik.example.com:84a3/", "", -1, "*"},
      {"https://drovik\n.example.com", "", -1, "*"},
      // The host the session dials: user information and a query name none.
      {"https://user@drovik.example.com:8443", "drovik.example.com", 8443, ""},
      {"https://h:1@drovik.example.com:2", "drovik.example.com", 2, ""},
      {"https://drovik.example.com?x=1", "drovik.example.com", 443, ""},
      // An IPv6 literal is split as RFC 3986 writes it; the brackets go.
      {"https://[::1]:8443", "::1", 8443, ""},
      {"https://[2001:DB8::5]/cloud", "2001:db8::5", 443, ""},
      {"https://[::1]:", "", -1, "parsing \"\": invalid syntax"},
      {"https://[::1", "", -1, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = GetHostPortForSSL(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->host, c.host);
      EXPECT_EQ(result->port, c.port);
    } else if (c.error == "*") {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with("parse ")) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(CertificateTimeText, ReadsLikeUtcTimestamps) {
  // The first row's year has two digits: 31 reads as 2031, since UTCTime places 00 to 49 in the
  // 2000s and 50 to 99 in the 1900s. Year 2050 therefore needs the four-digit form. Trailing zeros
  // of a fraction are dropped: .250 becomes .25, and .000 vanishes with its point.
  const std::pair<const char*, const char*> cases[] = {
      {"310517093000Z", "2031-05-17 09:30:00 +0000 UTC"},  // UTCTime
      {"20310517093000Z", "2031-05-17 09:30:00 +0000 UTC"},
      {"20500101000005Z", "2050-01-01 00:00:05 +0000 UTC"},
      {"20310517093000.250Z", "2031-05-17 09:30:00.25 +0000 UTC"},
      {"20310517093000.000Z", "2031-05-17 09:30:00 +0000 UTC"},
  };
  for (const auto& [asn1, text] : cases) {
    SCOPED_TRACE(asn1);
    ASN1_TIME* time = ASN1_TIME_new();
    // ASN1_TIME_set_string accepts both the two-digit and the four-digit form and returns 1 only
    // if the text is valid, so a mistyped row stops here.
    ASSERT_EQ(ASN1_TIME_set_string(time, asn1), 1);
    EXPECT_EQ(certificateTimeText(time), text);
    ASN1_TIME_free(time);
  }
}

// What `openssl x509 -fingerprint -sha256` says, lower-cased.
std::string opensslFingerprint(const t::TestCert& cert) {
  t::TempDir dir;
  auto [certPath, keyPath] = cert.writeTo(dir.path(), "cert");
  auto run =
      t::runProgram("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", certPath});
  // The digest follows the first '='. If there is none, find gives npos, npos + 1 wraps to 0 and
  // the whole output is kept, which then fails the caller's comparison.
  std::string text = run.out.substr(run.out.find('=') + 1);
  text.erase(text.find_last_not_of("\r\n") + 1);
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(BuildCertificateInfo, DescribesTheServersOwnCertificate) {
  t::TestCert ca = t::makeCa("Company Root");
  t::CertOptions options;
  options.commonName = "drovik.example.com";
  options.org = "Example Org";
  options.orgUnit = "Cloud";
  options.locality = "Springfield";
  options.province = "Ohio";
  options.country = "DE";
  t::TestCert leaf = t::makeLeaf(ca, options);
  // The server gets the leaf together with its issuer, so the checks below can tell whether the
  // leaf or the CA was described.
  TlsServer server({leaf, ca});

  auto info = buildCertificateInfo("127.0.0.1", server.port());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->CommonName, "drovik.example.com");
  EXPECT_EQ(info->Org, "Example Org");
  EXPECT_EQ(info->OrgUnit, "Cloud");
  EXPECT_EQ(info->Locality, "Springfield");
  EXPECT_EQ(info->Province, "Ohio");
  EXPECT_EQ(info->Country, "DE");
  EXPECT_EQ(info->FingerPrints, opensslFingerprint(leaf));
  EXPECT_NE(info->FingerPrints, opensslFingerprint(ca));
  // A SHA-256 digest has 32 bytes: 31 pairs of hex digits with a colon, then a last pair without
  // one.
  EXPECT_TRUE(std::regex_match(info->FingerPrints, std::regex("([0-9a-f]{2}:){31}[0-9a-f]{2}")));
  EXPECT_EQ(info->NotBefore, certificateTimeText(X509_get0_notBefore(leaf.cert.get())));
  EXPECT_EQ(info->NotAfter, certificateTimeText(X509_get0_notAfter(leaf.cert.get())));
  EXPECT_TRUE(std::regex_match(info->NotAfter, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 UTC)")));
  ASSERT_TRUE(info->X509Cert);
  EXPECT_EQ(X509_cmp(info->X509Cert.get(), leaf.cert.get()), 0);

  // The URL entry point must reach the same certificate; the path "/api" plays no part in the
  // fetch.
  auto again = RequestCertificate(fmt::format("https://127.0.0.1:{}/api", server.port()));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->FingerPrints, info->FingerPrints);
}

// Re-signs `cert` after adding subject entries, as a server with an odd subject would present it.
t::TestCert withExtraSubject(t::TestCert cert,
                             const std::vector<std::pair<const char*, std::string>>& entries) {
  // Changes go to a duplicate, so the X509 object that the caller's certificate refers to keeps
  // its subject and signature.
  X509* x509 = X509_dup(cert.cert.get());
  // The name returned still belongs to x509: entries added to it change the certificate directly,
  // and it must not be freed on its own.
  X509_NAME* name = X509_get_subject_name(x509);
  for (const auto& [field, value] : entries) {
    // The first -1 takes the length up to the terminating NUL, the second appends the entry after
    // the existing ones, and 0 makes it a component of its own. Appending is what puts "Second
    // Unit" after "Test Unit" in the expected text.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  // The memory BIO reads keyPem in place without copying it, so the string must stay unchanged
  // until BIO_free.
  BIO* keyBio = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  // The signature covers the subject, so the old one no longer fits once entries are added.
  X509_sign(x509, key, EVP_sha256());
  EVP_PKEY_free(key);
  BIO_free(keyBio);
  BIO* pem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(pem, x509);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer; the text has to be copied out before the BIO is
  // freed.
  long length = BIO_get_mem_data(pem, &data);
  cert.certPem.assign(data, static_cast<size_t>(length));
  BIO_free(pem);
  // The PEM text and the X509 object are replaced together so that both describe the same
  // certificate. x509 is handed over here and not freed.
  cert.cert = adoptX509(x509);
  return cert;
}

TEST(BuildCertificateInfo, FetchesUntrustworthyCertificatesAndKeepsTheirTexts) {
  t::CertOptions past;
  // Starting 60 days back and lasting one day, the validity ended 59 days ago.
  past.validFromSeconds = -86400L * 60;
  past.validForSeconds = 86400L;
  t::CertOptions evil;
  evil.commonName = "evil\x1b[2J\rname";
  struct Case {
    const char* name;
    t::TestCert cert;
    std::string commonName;
    // Rows that leave this out expect the unit that the test certificates carry by default.
    std::string orgUnit = "Test Unit";
  } cases[] = {
      {"expired", t::makeSelfSigned(past), "localhost"},
      {"two organisational units", withExtraSubject(t::makeSelfSigned(), {{"OU", "Second Unit"}}),
       "localhost", "Test Unit,Second Unit"},
      // The table that shows it escapes them (model/print.hpp).
      {"control characters in the subject", t::makeSelfSigned(evil), "evil\x1b[2J\rname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server({c.cert});
    auto info = buildCertificateInfo("localhost", server.port());
    ASSERT_TRUE(info) << info.error().message();
    // The control characters must come back unchanged: the fetch reports the subject as it is and
    // leaves escaping to the display.
    EXPECT_EQ(info->CommonName, c.commonName);
    EXPECT_EQ(info->OrgUnit, c.orgUnit);
    EXPECT_EQ(info->FingerPrints, opensslFingerprint(c.cert));
  }
}

TEST(GetCertificate, NamesTheHostButNoAddress) {
  TlsServer server({t::makeSelfSigned()});
  ASSERT_TRUE(GetCertificate("localhost", server.port()));
  ASSERT_TRUE(GetCertificate("127.0.0.1", server.port()));
  // The name sent in the handshake (SNI) may only be a host name, so the fetch by IP address
  // leaves it out, which the server records as an empty string.
  EXPECT_EQ(server.serverNames(), (std::vector<std::string>{"localhost", ""}));
}

TEST(GetCertificate, GivesUpOnServersThatNeverAnswer) {
  TlsServer silent({}, TlsServer::Mode::Mute);
  // The connection itself succeeds and only the handshake goes unanswered, so the one-second
  // handshake limit ends the wait, and the message names that step.
  auto result = getCertificateWithin("127.0.0.1", silent.port(), {.connect = 2s, .handshake = 1s});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            fmt::format("tls handshake with 127.0.0.1:{}: i/o timeout", silent.port()));

  int closedPort = silent.port();
  {
    // The inner block ends this server's life, leaving a port that was in use a moment ago and now
    // has no listener.
    TlsServer gone({}, TlsServer::Mode::Mute);
    closedPort = gone.port();
  }
  auto refused = GetCertificate("127.0.0.1", closedPort);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", closedPort));
}

// A client of the test's own that does on the wire what a certificate fetch
// does (a handshake, then close_notify) without guarding its writes. The
// pause lets the reset that its last handshake write drew arrive first.
[[noreturn]] void unguardedFetch(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The exit codes 2 and 3 keep a failed connection or handshake apart from death by signal, which
  // is the outcome the caller expects.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(2);
  // A client context doesn't verify the peer by default, so the self-signed certificate doesn't
  // stop the handshake.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) std::_Exit(3);
  std::this_thread::sleep_for(200ms);
  SSL_shutdown(ssl);
  std::_Exit(0);
}

// Fetches from a server that hangs up under the client's writes: the process
// lives on, with SIGPIPE neither blocked nor pending afterwards.
[[noreturn]] void guardedFetches(int port) {
  // Repeating the fetch in one process also shows that a round leaves the signal state fit for the
  // next.
  for (int round = 0; round < 5; ++round) {
    auto fetched = GetCertificate("127.0.0.1", port);
    if (!fetched) {
      std::fprintf(stderr, "fetch failed: %s\n", fetched.error().message().c_str());
      std::_Exit(1);
    }
    if (t::sigpipeBlockedHere() || t::sigpipePending()) {
      std::fprintf(stderr, "SIGPIPE left blocked or pending\n");
      std::_Exit(1);
    }
  }
  std::_Exit(0);
}

// Each fetch runs in a child of its own, so that a SIGPIPE shows as this
// test's failure instead of ending the whole test binary. The server's TLS 1.3
// flight comes with the end of the connection: the client's handshake
// completes, and its close_notify is the write that raises SIGPIPE.
TEST(GetCertificateDeathTest, SurvivesAServerThatHangsUpUnderItsWrites) {
  // In this style the child starts the binary anew and runs the test again up to its own
  // EXPECT_EXIT. It therefore builds its own server, and the port passed below is the one of that
  // server, not the parent's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TlsServer server({t::makeSelfSigned()}, TlsServer::Mode::HangUpAfterItsFlight);
  // The server does provoke the signal.
  EXPECT_EXIT(unguardedFetch(server.port()), ::testing::KilledBySignal(SIGPIPE), "");
  EXPECT_EXIT(guardedFetches(server.port()), ::testing::ExitedWithCode(0), "");
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  // List a name only once: the old values are restored in list order, so for a repeated name the
  // value set by its first entry would be put back last.
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before setenv runs, as the pointer from getenv may not survive the
      // change. An empty optional marks a variable that was unset, which the destructor removes
      // again instead of leaving it empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The certificate the operator approves comes over the route the session
// takes: through the environment's proxy, unless the no-proxy list (loopback
// included) exempts the host. The name below is known to the proxy alone.
TEST(RequestCertificate, TakesTheSessionsProxy) {
  TlsServer server({t::makeSelfSigned(t::forHostOnly("drovik.example"))});
  t::ConnectProxy proxy;
  // The other spellings are blanked so that proxy settings of the surrounding environment can't
  // change the route.
  ScopedEnv env({{"https_proxy", proxy.url()}, {"HTTPS_PROXY", ""}, {"no_proxy", ""}, {"NO_PROXY", ""}});
  auto info = RequestCertificate(fmt::format("https://drovik.example:{}/api", server.port()));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->CommonName, "drovik.example");
  // The proxy must be asked for the host by name, not by an address looked up beforehand.
  const std::vector<std::string> tunnel = {fmt::format("drovik.example:{}", server.port())};
  EXPECT_EQ(proxy.tunnels(), tunnel);

  // The proxy is still set and the no-proxy list still empty, so only the loopback rule can keep
  // this fetch out of the tunnel list.
  ASSERT_TRUE(RequestCertificate(fmt::format("https://localhost:{}", server.port())));
  EXPECT_EQ(proxy.tunnels(), tunnel) << "loopback is reached directly";
}

TEST(RequestAMQPCertificate, FetchesFromTheBrokersHostAndPort) {
  TlsServer server({t::makeSelfSigned()});
  model::Amqp amqp;
  amqp.Host = "localhost";
  amqp.Port = std::to_string(server.port());
  auto info = RequestAMQPCertificate(amqp);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->CommonName, "localhost");

  // The port is text and must be a number as a whole; reading just the leading 56 would contact
  // the wrong port.
  amqp.Port = "56 71";
  auto bad = RequestAMQPCertificate(amqp);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parsing \"56 71\": invalid syntax");
}

}  // namespace
}  // namespace kiv::net
