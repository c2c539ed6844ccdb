#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/certs.hpp"
#include "util/x509.hpp"

// Declared only: <httplib.h> takes as long to compile as a test, and most of
// the units that include this header never touch the server's types.
namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

// An in-process Drovik server for tests: stateful, recording every request,
// with switches that make any endpoint answer otherwise. Each area of the API
// registers its routes in its own file (drovik_sim_<area>.cpp) through a
// SimRouter, and keeps what it needs in DrovikState.
namespace kiv::sim {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent: encoded path and query
  std::string query;   // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddr;
  int remotePort = 0;

  // The first header of that name (any case), "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// A switch: requests whose method and path match are answered otherwise.
// Without `body` and `redirectTo` the endpoint still runs and its reply is
// then altered; with either, the endpoint does not run.
struct Fault {
  std::string method;       // "" for any
  std::string pathPattern;  // regular expression over the whole path
  std::optional<int> status;
  std::optional<std::string> body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> addHeaders;
  std::vector<std::string> dropHeaders;
  std::chrono::milliseconds delay{0};
  std::optional<std::string> redirectTo;  // Location of a 302 (or `status`)
  int times = -1;                         // requests it applies to; -1 for all
  // The reply announces its whole length but the connection closes after
  // this many bytes of its body.
  std::optional<size_t> truncateAt;
  // The reply is this many bytes of "x", made as they are sent (chunked), so
  // that a huge reply costs the test nothing.
  std::optional<size_t> streamBytes;
  // The reply's body goes out two bytes a second, this many in all.
  std::optional<size_t> trickleBytes;
};

struct DrovikUser {
  std::string name;
  std::string org;  // "System" for provider administrators
  std::string password;
  std::vector<std::string> roles;
  std::string id;
};

struct RegistrationState;  // drovik_sim_registration.hpp
struct DrovikState;
RegistrationState& registration(DrovikState& state);

// What every area shares. The areas lock `mutex` while reading or changing
// it; tests reach it only through DrovikSim::withState, which holds the lock.
struct DrovikState {
  std::mutex mutex;
  std::string siteId = "a93c9db9-7471-3192-8d09-a8f7eeda85f9";
  std::map<std::string, std::string> orgIds;  // organisation name -> id
  std::map<std::string, DrovikUser> users;    // "name@org" -> user
  std::map<std::string, std::string> tokens;  // access token -> "name@org"
  std::vector<RecordedRequest> requests;
  std::vector<Fault> faults;
  std::shared_ptr<RegistrationState> registrationState;  // users, extensions, plugins
  // Replies spell their header names in lower case, as HTTP/2 servers must.
  std::atomic<bool> lowerCaseHeaders = false;

  static std::string newId();  // a fresh UUID text
  // The "name@org" of the session whose bearer token the request carries.
  std::optional<std::string> sessionOf(const httplib::Request& request);
};

// Replies shared by the areas.
void sendJson(httplib::Response& response, int status, const nlohmann::ordered_json& body,
              const std::string& contentType = "application/json;version=34.0");
void sendJsonError(httplib::Response& response, int status, const std::string& minorErrorCode,
                   const std::string& message);

// Registers routes whose requests are recorded and pass the faults first.
class SimRouter {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  SimRouter(httplib::Server& server, DrovikState& state) : server_(server), state_(state) {}
  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  void put(const std::string& pattern, Handler handler);
  void patch(const std::string& pattern, Handler handler);
  void del(const std::string& pattern, Handler handler);
  // A PUT whose body the handler reads itself, as it arrives (large uploads);
  // the record keeps no body. Faults apply as to other routes.
  using StreamHandler =
      std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;
  void putStreamed(const std::string& pattern, StreamHandler handler);
  DrovikState& state() { return state_; }

 private:
  Handler wrap(Handler handler);
  httplib::Server& server_;
  DrovikState& state_;
};

// Route areas (one file each).
void registerSimSupportRoutes(SimRouter& router);      // /sim/... helpers for transport tests
void registerSessionRoutes(SimRouter& router);         // POST /cloudapi/1.0.0/sessions/provider
void registerAccountRoutes(SimRouter& router);         // users and roles
void registerExtensionRoutes(SimRouter& router);       // AMQP settings, extension services, API filters
void registerCloudExtensionRoutes(SimRouter& router);  // Cloud API extensions and their tokens
void registerUiRoutes(SimRouter& router);              // UI extensions, plugin uploads, publication

struct DrovikSimOptions {
  bool tls = true;
  // The server certificate; one for localhost and 127.0.0.1 is made when unset.
  std::optional<testing::TestCert> cert;
  // The loopback address it listens on ("::1" for IPv6).
  std::string bindAddress = "127.0.0.1";
  // The port to listen on; 0 for any free one. A test that puts another
  // server at a stopped simulator's address takes its port.
  int port = 0;
  // Routes of a single test, registered before the simulator's own.
  std::function<void(SimRouter&)> extraRoutes;
};

class DrovikSim {
 public:
  static constexpr const char* kAdminUser = "administrator";
  static constexpr const char* kAdminOrg = "System";
  static constexpr const char* kAdminPassword = "Adm1n!Passw0rd";

  explicit DrovikSim(DrovikSimOptions options = {});
  ~DrovikSim();
  DrovikSim(const DrovikSim&) = delete;
  DrovikSim& operator=(const DrovikSim&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>", or with another host name ("localhost", "[::1]").
  std::string url(const std::string& host = "127.0.0.1") const;
  const testing::TestCert& cert() const { return cert_; }
  X509Ptr certificate() const { return cert_.cert; }

  // Runs `use` on the shared state with its lock held; returns what it returns.
  template <typename F>
  auto withState(F use) {
    std::lock_guard lock(state_->mutex);
    return use(*state_);
  }
  // The same on the registration area's part of it (drovik_sim_registration.hpp).
  template <typename F>
  auto withRegistration(F use) {
    return withState([&use](DrovikState& state) { return use(registration(state)); });
  }
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;
  void clearRequests();
  void addFault(Fault fault);
  void clearFaults();
  void addUser(const std::string& name, const std::string& org, const std::string& password,
               std::vector<std::string> roles = {"System Administrator"});
  void lowerCaseHeaders(bool on) { state_->lowerCaseHeaders = on; }

  // Completed TLS handshakes, and distinct client connections that sent requests.
  long handshakes() const;
  size_t connections() const;

 private:
  DrovikSimOptions options_;
  testing::TestCert cert_;
  std::unique_ptr<DrovikState> state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kiv::sim
