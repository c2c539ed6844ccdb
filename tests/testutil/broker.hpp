#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/x509.hpp"

namespace kiv::testing {

// A real RabbitMQ on loopback for the tests that need a broker, with a
// vhost, two users and a durable direct exchange made for them.
//
// When nothing listens on 127.0.0.1:5672, a private node is started from the
// Debian package with everything under one state directory
// ($KIV_TEST_BROKER_DIR, default /tmp/kiv-test-broker-<uid>): AMQP on
// 127.0.0.1:5672, AMQPS on 127.0.0.1:5671 and 127.0.0.2:5671 with a server
// certificate for "localhost" and 127.0.0.1 issued by a test CA that nothing
// trusts, Erlang distribution on 127.0.0.1:25672 and epmd on 127.0.0.1:4369.
// A broker that already runs is reused and left running; only a node started
// by the fixture is stopped by it. Processes of several test runs on one
// machine share the node (see broker.cpp).
class LocalBroker {
 public:
  // The broker of this process: the running one, or one started now. The
  // vhost, users and exchange exist. A node started here is stopped when the
  // process ends, unless other processes still use it (then the last one does).
  static Result<LocalBroker*> shared();

  // For CTest's set-up and clean-up steps (kiv-test-broker start|stop): makes
  // sure a broker runs, and the node stays up until stopForFixture, which
  // stops it when a fixture started it and no test process uses it any more.
  static Result<LocalBroker> startForFixture(bool& startedNow);
  static Status stopForFixture();

  static std::filesystem::path stateDir();

  std::string host() const { return "localhost"; }
  int plainPort() const { return 5672; }
  int tlsPort() const { return 5671; }
  const std::string& vhost() const { return vhost_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& exchange() const { return exchange_; }
  // A second user with full rights on vhost() whose name and password hold
  // every character that breaks a URL ("/", "?", "@", ":", "%").
  const std::string& urlUnsafeUser() const { return urlUnsafeUser_; }
  const std::string& urlUnsafePassword() const { return urlUnsafePassword_; }
  // Our own node has a TLS listener with a certificate we know; a reused
  // broker that the fixture did not set up may not.
  bool hasTls() const { return !serverCertFile_.empty(); }
  const std::filesystem::path& caFile() const { return caFile_; }
  const std::filesystem::path& serverCertFile() const { return serverCertFile_; }

  // Shell assignments describing the broker (KIV_TEST_BROKER_HOST=localhost ...).
  std::map<std::string, std::string> describe() const;

  // rabbitmqctl against this broker; fails with the tool's output.
  Result<std::string> ctl(const std::vector<std::string>& args) const;
  // A user with full rights on `vhost`, created or given this password.
  Status ensureUser(const std::string& name, const std::string& password, const std::string& vhost) const;
  Status deleteQueue(const std::string& vhost, const std::string& queue) const;

  struct Binding {
    std::string source;
    std::string destination;
    std::string routingKey;
  };
  Result<std::vector<Binding>> bindings(const std::string& vhost) const;
  struct Queue {
    std::string name;
    bool durable = false;
  };
  Result<std::vector<Queue>> queues(const std::string& vhost) const;

 private:
  static Result<LocalBroker> ensureRunning(const std::string& owner, bool& startedNow);

  bool ownNode_ = false;
  std::string vhost_ = "kiv-test";
  std::string user_ = "kiv-test";
  std::string password_;
  std::string exchange_ = "kiv.test";
  std::string urlUnsafeUser_ = "kiv/?@:%test";
  std::string urlUnsafePassword_;
  std::filesystem::path caFile_;
  std::filesystem::path serverCertFile_;
};

}  // namespace kiv::testing
