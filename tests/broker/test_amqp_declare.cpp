/*
 * Runs DeclareAMQP against a live local broker and checks the outcome from outside: through the
 * broker's queue and binding lists, a test client's publish and get, the captured log and the
 * process's descriptor count. The fixture draws a random suffix for each test, and record() builds
 * the queue name and routing key from it, so tests can share one broker without meeting each
 * other's queues. TearDown deletes the queue of that name. The TLS tests skip when the broker has
 * no TLS listener; otherwise they first fetch its certificate and pass it on as the accepted one.
 */
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "amqp/declare.hpp"
#include "net/certificate.hpp"
#include "testutil/amqp_test_client.hpp"
#include "testutil/broker.hpp"
#include "testutil/log_capture.hpp"

// Queue declaration and binding against a real RabbitMQ on loopback.
namespace kiv::amqp {
namespace {

namespace t = kiv::testing;

// Counts the entries of /proc/self/fd. The iteration holds a descriptor of its own that is counted
// too, so only the comparison of two calls means anything.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Four random bytes as eight hex digits: 0x0a, 0xff, 0x00, 0x1c give "0aff001c". Zero padding
// keeps the length fixed.
std::string randomSuffix() {
  unsigned char bytes[4];
  RAND_bytes(bytes, sizeof bytes);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

class DeclareAMQPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shared = t::LocalBroker::shared();
    ASSERT_TRUE(shared) << shared.error().message();
    broker_ = *shared;
    suffix_ = randomSuffix();
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the pointer may still be
    // null here.
    if (broker_ == nullptr) return;
    t::AmqpTestClient client;
    if (client.connect("127.0.0.1", broker_->plainPort(), broker_->vhost(), broker_->user(),
                       broker_->password())) {
      (void)client.deleteQueue("kiv-" + suffix_);
    }
  }

  // A valid record for the broker's main account. Tests that need a bad or different setting
  // overwrite the field in the returned copy.
  model::Amqp record(const std::string& host = "localhost") const {
    model::Amqp a;
    a.Host = host;
    a.Port = std::to_string(broker_->tlsPort());
    a.VHost = broker_->vhost();
    a.Exchange = broker_->exchange();
    a.RoutingKey = "kivkey-" + suffix_;
    a.Queue = "kiv-" + suffix_;
    a.Username = broker_->user();
    a.Password = broker_->password();
    return a;
  }

  // The broker holds the queue as durable, bound to the exchange with the
  // routing key, and a message published that way arrives in it.
  void expectBound(const model::Amqp& a) const {
    // A failed ASSERT in this helper returns from the helper only; the calling test goes on.
    auto queues = broker_->queues(a.VHost);
    ASSERT_TRUE(queues) << queues.error().message();
    auto queue =
        std::find_if(queues->begin(), queues->end(), [&](const auto& q) { return q.name == a.Queue; });
    // Must stop here when the queue is missing, because the iterator is dereferenced next.
    ASSERT_NE(queue, queues->end());
    EXPECT_TRUE(queue->durable);
    auto bindings = broker_->bindings(a.VHost);
    ASSERT_TRUE(bindings) << bindings.error().message();
    EXPECT_TRUE(std::any_of(bindings->begin(), bindings->end(), [&](const auto& b) {
      return b.source == a.Exchange && b.destination == a.Queue && b.routingKey == a.RoutingKey;
    }));

    // The message travels over the plain port with the broker's main account, whichever account
    // and transport declared the queue.
    t::AmqpTestClient client;
    ASSERT_TRUE(
        client.connect("127.0.0.1", broker_->plainPort(), a.VHost, broker_->user(), broker_->password()));
    std::string body = "request " + suffix_;
    ASSERT_TRUE(client.publish(a.Exchange, a.RoutingKey, body));
    auto got = client.get(a.Queue);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, body);
  }

  // Fetches the broker's certificate the way connect does before asking the operator.
  X509Ptr acceptedCertificate() const {
    // ASSERT cannot be used in a function that returns a value, so a failed fetch is recorded by
    // EXPECT and yields a null pointer.
    model::Amqp a = record();
    auto info = net::RequestAMQPCertificate(a);
    EXPECT_TRUE(info) << info.error().message();
    return info ? info->X509Cert : nullptr;
  }

  t::LocalBroker* broker_ = nullptr;
  std::string suffix_;
  t::LogCapture log_;
};

TEST_F(DeclareAMQPTest, DeclaresADurableQueueBoundToTheExchange) {
  model::Amqp a = record();
  size_t descriptors = openDescriptors();
  ASSERT_TRUE(DeclareAMQP(a, nullptr));
  // Declaring the same durable queue again and binding it again is accepted.
  ASSERT_TRUE(DeclareAMQP(a, nullptr));
  // Two declarations have run since the count was taken; an equal count shows that neither left
  // its connection open.
  EXPECT_EQ(openDescriptors(), descriptors);
  expectBound(a);

  auto records = log_.withMessage("DeclareAMQP");
  // Each call logs two records, the declaration and then the binding. Two calls make four, and the
  // first pair is examined.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["Successfully declared the queue"], a.Queue);
  EXPECT_EQ(records[1]["Successfully bound"],
            fmt::format("the queue : '{}' to exchange: '{}' with routingkey: '{}' @ '{}'", a.Queue,
                        a.Exchange, a.RoutingKey, a.VHost));
}

// The broker's certificate is a leaf issued by a CA the system does not know;
// accepting the leaf is enough, for the names the leaf holds.
TEST_F(DeclareAMQPTest, OverTlsTrustsTheAcceptedCertificateForTheBrokersNames) {
  if (!broker_->hasTls()) GTEST_SKIP() << "the running broker has no TLS listener of the fixture";
  X509Ptr cert = acceptedCertificate();
  ASSERT_TRUE(cert);
  // Different subject and issuer names show that the certificate is not self-issued, so this
  // really tests a leaf trusted on its own.
  EXPECT_NE(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  // An IP address and a host name are matched against different kinds of names in a certificate,
  // so both are tried.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    size_t descriptors = openDescriptors();
    ASSERT_TRUE(DeclareAMQP(record(host), cert));
    EXPECT_EQ(openDescriptors(), descriptors);
  }
  // Both rounds used the same queue name, and the host plays no part in what is looked up here.
  expectBound(record());

  // Same broker, same certificate, reached by an address the certificate does not name.
  model::Amqp elsewhere = record("127.0.0.2");
  auto refused = DeclareAMQP(elsewhere, cert);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Can't connect to AMQP with the following:\n"));
  auto dial = log_.withMessage("DeclareAMQP.Dial");
  ASSERT_EQ(dial.size(), 1u);
  // The logged cause must be the address check and not, say, a refused connection: it shows that
  // the attempt got as far as judging the certificate.
  EXPECT_NE(dial[0]["error"].get<std::string>().find("IP address mismatch"), std::string::npos) << dial[0];
}

class UrlUnsafeCredentials : public DeclareAMQPTest {
 protected:
  model::Amqp urlUnsafeRecord() const {
    model::Amqp a = record();
    a.Username = broker_->urlUnsafeUser();
    a.Password = broker_->urlUnsafePassword();
    // Guards the premise: all five characters must occur in both values, or the tests below could
    // pass with harmless credentials.
    for (const char* c : {"/", "?", "@", ":", "%"}) {
      EXPECT_NE(a.Username.find(c), std::string::npos);
      EXPECT_NE(a.Password.find(c), std::string::npos);
    }
    return a;
  }
};

TEST_F(UrlUnsafeCredentials, WorkInPlainText) {
  model::Amqp a = urlUnsafeRecord();
  // The helper's EXPECT failures do not end the test by themselves; this check stops it before the
  // broker is contacted.
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(DeclareAMQP(a, nullptr));
  expectBound(a);
}

TEST_F(UrlUnsafeCredentials, WorkOverTls) {
  if (!broker_->hasTls()) GTEST_SKIP() << "the running broker has no TLS listener of the fixture";
  model::Amqp a = urlUnsafeRecord();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(DeclareAMQP(a, acceptedCertificate()));
  expectBound(a);
}

TEST_F(DeclareAMQPTest, WrongPasswordShowsTheSettingsWithoutSecrets) {
  model::Amqp a = record();
  a.Password = "Wrong-Pa55-" + suffix_;
  // As long as a real SHA-256 fingerprint: 64 hex digits and 31 separators make 95 characters.
  a.FingerPrints = std::string(95, 'f');
  auto result = DeclareAMQP(a, nullptr);
  ASSERT_FALSE(result);

  std::ostringstream table;
  // The expected table comes from the record's own Print, with the fields named here left out, so
  // a change of layout does not break the test.
  ASSERT_TRUE(a.Print("fingerprints_sha_256, xpass", table));
  EXPECT_EQ(result.error().message(), "Can't connect to AMQP with the following:\n" + table.str() +
                                          "Please ensure the AMQP password is given and correct.\n");
  // Since the expected text is itself generated, a table lacking these settings would still
  // compare equal above; they are therefore looked for one by one.
  for (const std::string& shown : {a.Host, a.VHost, a.Exchange, a.RoutingKey, a.Queue, a.Username}) {
    EXPECT_NE(table.str().find(shown), std::string::npos) << shown;
  }
  EXPECT_EQ(result.error().message().find(a.Password), std::string::npos);
  EXPECT_EQ(result.error().message().find(a.FingerPrints), std::string::npos);

  auto dial = log_.withMessage("DeclareAMQP.Dial");
  ASSERT_EQ(dial.size(), 1u);
  // The broker's reason goes to the log, while the message shows only the settings and the advice.
  EXPECT_NE(dial[0]["error"].get<std::string>().find("ACCESS_REFUSED"), std::string::npos) << dial[0];
  EXPECT_EQ(log_.text().find(a.Password), std::string::npos);
}

// Whatever step fails, the connection is gone afterwards; what was declared stays.
TEST_F(DeclareAMQPTest, EveryFailureClosesTheConnection) {
  // `change` spoils a valid record, `logged` is the log message of the step that must fail,
  // `cause` is a part of its error text, and `queueStays` says whether the queue exists
  // afterwards.
  struct Case {
    const char* name;
    std::function<void(model::Amqp&)> change;
    const char* logged;
    const char* cause;
    bool queueStays;
  } cases[] = {
      {"missing exchange", [&](model::Amqp& a) { a.Exchange = "no-such-exchange-" + suffix_; },
       "DeclareAMQP.QueueBind", "NOT_FOUND", true},
      {"queue exists with other properties",
       [&](model::Amqp& a) {
         // Creates the queue as non-durable beforehand, so that the durable declaration of the
         // same name clashes with it.
         t::AmqpTestClient client;
         ASSERT_TRUE(client.connect("127.0.0.1", broker_->plainPort(), a.VHost, a.Username, a.Password));
         ASSERT_TRUE(client.declareQueue(a.Queue, /*durable=*/false));
       },
       "DeclareAMQP.QueueDeclare", "PRECONDITION_FAILED", true},
      {"unknown virtual host", [&](model::Amqp& a) { a.VHost = "no-such-vhost-" + suffix_; },
       "DeclareAMQP.Dial", "NOT_ALLOWED", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture of its own for each case, so that the single record expected below is this case's
    // failure.
    t::LogCapture log;
    model::Amqp a = record();
    // Gives each case its own queue, for instance "kiv-0aff001c" followed by
    // "DeclareAMQP.QueueBind". Otherwise a queue left by one case would change the next.
    a.Queue += c.logged;
    // Has to follow the renaming, because one case creates the queue under its final name, and to
    // precede the descriptor count, so that its own client does not disturb the comparison.
    c.change(a);
    size_t descriptors = openDescriptors();
    ASSERT_FALSE(DeclareAMQP(a, nullptr));
    EXPECT_EQ(openDescriptors(), descriptors);
    auto failed = log.withMessage(c.logged);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0]["error"].get<std::string>().find(c.cause), std::string::npos) << failed[0];
    // Binding comes after declaring, so a missing exchange leaves a declared queue behind, while
    // an unknown virtual host fails before there is one. TearDown does not know the extended name,
    // so the queue is deleted here.
    if (c.queueStays) {
      auto queues = broker_->queues(broker_->vhost());
      ASSERT_TRUE(queues);
      EXPECT_TRUE(
          std::any_of(queues->begin(), queues->end(), [&](const auto& q) { return q.name == a.Queue; }));
      t::AmqpTestClient client;
      ASSERT_TRUE(client.connect("127.0.0.1", broker_->plainPort(), broker_->vhost(), broker_->user(),
                                 broker_->password()));
      (void)client.deleteQueue(a.Queue);
    }
  }
}

}  // namespace
}  // namespace kiv::amqp
