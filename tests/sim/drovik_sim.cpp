/*
 * Runs an HTTP or HTTPS server inside the test process that stands in for Drovik and lets a test
 * look at and disturb its traffic. Routes are registered through SimRouter, whose wrapper logs a
 * request, looks for a matching fault and then runs the handler, replaces its answer or alters it.
 * The log, faults, users and tokens live in one DrovikState, shared by the server's workers and
 * the test thread under its mutex. The constructor registers the routes, binds the port and
 * returns once the server is running; the destructor stops the server and joins its thread before
 * the state goes away.
 */
#include "sim/drovik_sim.hpp"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <regex>
#include <stdexcept>

#include "testutil/sigpipe.hpp"

namespace kiv::sim {
namespace {

// The lengths are compared first, which also bounds strncasecmp: a string_view need not end in a
// null byte.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

RecordedRequest record(const httplib::Request& request) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  recorded.target = request.target;
  // For the target "/a?force=true" the query becomes "force=true"; without a question mark it
  // stays empty.
  if (size_t question = request.target.find('?'); question != std::string::npos) {
    recorded.query = request.target.substr(question + 1);
  }
  for (const auto& [name, value] : request.headers) {
    // httplib adds these itself; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
      continue;
    // A header sent twice is kept as two entries.
    recorded.headers.emplace_back(name, value);
  }
  recorded.body = request.body;
  recorded.remoteAddr = request.remote_addr;
  recorded.remotePort = request.remote_port;
  return recorded;
}

// Takes the first fault that applies to the request, using up one of its times.
std::optional<Fault> takeFault(DrovikState& state, const httplib::Request& request) {
  // The caller must hold the state's mutex, since this changes the fault list. Faults are tried in
  // the order they were added, an empty method matches any method, and the pattern has to match
  // the whole path, not just a part of it.
  for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
    if (!it->method.empty() && it->method != request.method) continue;
    if (!std::regex_match(request.path, std::regex(it->pathPattern))) continue;
    // Copied before the erase below, which would leave the iterator and what it points at invalid.
    Fault fault = *it;
    // With times at 2, the first match leaves 1 and the second removes the fault. A fault that
    // starts at 0 or less is never used up.
    if (it->times > 0 && --it->times == 0) state.faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Announces the whole body, sends its first `keep` bytes and then gives up,
// which makes the server close the connection.
void truncateReply(httplib::Response& response, size_t keep) {
  // The body is moved out and captured by the provider, because the server calls the provider
  // after this function has returned.
  std::string body = std::move(response.body);
  response.body.clear();
  std::string type = response.get_header_value("Content-Type");
  // Setting a provider adds a Content-Type header of its own, so the old entry goes first;
  // otherwise the reply would carry two.
  response.headers.erase("Content-Type");
  response.set_content_provider(body.size(), type.c_str(),
                                [body, keep](size_t offset, size_t, httplib::DataSink& sink) {
                                  // A 10-byte body with keep at 4 announces 10 bytes and sends 4.
                                  // A keep beyond the end is cut to the body's size.
                                  if (offset < keep)
                                    sink.write(body.data() + offset, std::min(keep, body.size()) - offset);
                                  return false;
                                });
}

// Replaces the reply with `total` bytes of filler, sent chunked and therefore without a
// Content-Length. The filler is produced as it is sent, so a huge reply costs the simulator little
// memory.
void streamReply(httplib::Response& response, size_t total) {
  response.body.clear();
  std::string type = response.get_header_value("Content-Type");
  response.headers.erase("Content-Type");
  response.set_chunked_content_provider(type.c_str(),
                                        [total, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                                          static const std::string chunk(64 * 1024, 'x');
                                          if (sent >= total) {
                                            sink.done();
                                            return true;
                                          }
                                          // A total of 100000 goes out as 65536 and then 34464
                                          // bytes; the next call finds sent equal to total and
                                          // ends the reply.
                                          size_t n = std::min(chunk.size(), total - sent);
                                          sent += n;
                                          return sink.write(chunk.data(), n);
                                        });
}

// Sends `total` spaces, one each half second, so a total of 10 keeps the client waiting about five
// seconds while data still arrives. The sleep holds up the worker that serves this connection.
void trickleReply(httplib::Response& response, size_t total) {
  response.body.clear();
  std::string type = response.get_header_value("Content-Type");
  response.headers.erase("Content-Type");
  response.set_chunked_content_provider(type.c_str(),
                                        [total, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                                          if (sent >= total) {
                                            sink.done();
                                            return true;
                                          }
                                          std::this_thread::sleep_for(std::chrono::milliseconds(500));
                                          ++sent;
                                          return sink.write(" ", 1);
                                        });
}

// The header names of a reply in lower case, the spelling HTTP/2 requires.
void lowerHeaderNames(httplib::Response& response) {
  // Headers is a multimap, so repeated names survive the copy.
  httplib::Headers lowered;
  for (const auto& [name, value] : response.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    lowered.emplace(std::move(lower), value);
  }
  response.headers = std::move(lowered);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The buffer BIO reads the PEM text in place, and it is freed before the null check so that a bad
// key leaks nothing. The caller owns the returned key.
KeyPtr keyOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) throw std::runtime_error("bad test key");
  return KeyPtr(key, EVP_PKEY_free);
}

}  // namespace

// Gives the first value under the name in any case, or an empty string. A missing header and an
// empty one look the same here; hasHeader tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return true;
  }
  return false;
}

// Builds random hex groups of 8, 4, 4, 4 and 12 digits. The generator is per thread, so drawing an
// id needs no lock.
std::string DrovikState::newId() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<unsigned> hex(0, 15);
  std::string id;
  for (int length : {8, 4, 4, 4, 12}) {
    if (!id.empty()) id += '-';
    for (int i = 0; i < length; ++i) id += "0123456789abcdef"[hex(random)];
  }
  return id;
}

// Maps a bearer token to the login it was issued for. A missing header reads as empty and fails
// the prefix test, and an unknown token also gives nullopt. It takes no lock, so the caller must
// see to it that tokens does not change meanwhile.
std::optional<std::string> DrovikState::sessionOf(const httplib::Request& request) {
  std::string authorization = request.get_header_value("Authorization");
  if (!authorization.starts_with("Bearer ")) return std::nullopt;
  auto found = tokens.find(authorization.substr(7));
  if (found == tokens.end()) return std::nullopt;
  return found->second;
}

void sendJson(httplib::Response& response, int status, const nlohmann::ordered_json& body,
              const std::string& contentType) {
  response.status = status;
  // The ordered JSON type writes keys in insertion order. dump throws if a string is not valid
  // UTF-8.
  response.set_content(body.dump(), contentType.c_str());
}

void sendJsonError(httplib::Response& response, int status, const std::string& minorErrorCode,
                   const std::string& message) {
  sendJson(response, status,
           {{"minorErrorCode", minorErrorCode}, {"message", message}, {"stackTrace", nullptr}});
}

SimRouter::Handler SimRouter::wrap(Handler handler) {
  // The state is captured rather than the router, which may be a short-lived local; the state has
  // to outlive the server's handlers.
  DrovikState* state = &state_;
  return [state, handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
    std::optional<Fault> fault;
    {
      // Logging and choosing the fault share one lock, so the log order is also the order in which
      // faults are used up. It is released before the handler or a delay runs, so handlers can
      // lock the state and a slow reply does not block other requests.
      std::lock_guard lock(state->mutex);
      state->requests.push_back(record(request));
      fault = takeFault(*state, request);
    }
    if (!fault) {
      handler(request, response);
      return;
    }
    if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
    // A redirect or a fixed body skips the handler, so whatever the handler would have changed in
    // the state does not happen. A redirect wins if both are set.
    if (fault->redirectTo) {
      response.status = fault->status.value_or(302);
      response.set_header("Location", *fault->redirectTo);
    } else if (fault->body) {
      response.status = fault->status.value_or(200);
      response.set_content(*fault->body, fault->contentType.c_str());
    } else {
      // Here the handler does its work first, and the fault changes just the reply: the client may
      // see a 500 for an operation that took effect.
      handler(request, response);
      if (fault->status) response.status = *fault->status;
    }
    // Dropping comes before adding, so a fault can replace a header by naming it in both lists.
    for (const std::string& name : fault->dropHeaders) response.headers.erase(name);
    for (const auto& [name, value] : fault->addHeaders) response.set_header(name, value);
    // These come last because they take over the finished body and content type. If several are
    // set, the later one replaces the earlier.
    if (fault->truncateAt) truncateReply(response, *fault->truncateAt);
    if (fault->streamBytes) streamReply(response, *fault->streamBytes);
    if (fault->trickleBytes) trickleReply(response, *fault->trickleBytes);
  };
}

void SimRouter::get(const std::string& pattern, Handler handler) {
  server_.Get(pattern, wrap(std::move(handler)));
}
void SimRouter::post(const std::string& pattern, Handler handler) {
  server_.Post(pattern, wrap(std::move(handler)));
}
void SimRouter::put(const std::string& pattern, Handler handler) {
  server_.Put(pattern, wrap(std::move(handler)));
}
void SimRouter::patch(const std::string& pattern, Handler handler) {
  server_.Patch(pattern, wrap(std::move(handler)));
}
void SimRouter::del(const std::string& pattern, Handler handler) {
  server_.Delete(pattern, wrap(std::move(handler)));
}

// Registers a PUT whose handler reads the body piece by piece. The body has not been read when the
// request is logged, so the logged body is empty.
void SimRouter::putStreamed(const std::string& pattern, StreamHandler handler) {
  httplib::Server* server = &server_;
  DrovikState* state = &state_;
  server_.Put(pattern, [server, state, handler = std::move(handler)](const httplib::Request& request,
                                                                     httplib::Response& response,
                                                                     const httplib::ContentReader& reader) {
    bool ran = false;
    // The wrapper is built anew for each request because the handler needs this request's reader.
    // It runs at once, so capturing locals by reference is sound.
    SimRouter(*server, *state).wrap([&](const httplib::Request& r, httplib::Response& s) {
      ran = true;
      handler(r, s, reader);
    })(request, response);
    // A faulted reply leaves the body unread; it must still leave the connection.
    if (!ran) reader([](const char*, size_t) { return true; });
  });
}

DrovikSim::DrovikSim(DrovikSimOptions options)
    : options_(std::move(options)),
      cert_(options_.cert ? *options_.cert : testing::makeSelfSigned()),
      state_(std::make_unique<DrovikState>()) {
  if (options_.tls) {
    KeyPtr key = keyOf(cert_.keyPem);
    // The server's TLS context takes its own reference to the key, so the local pointer may free
    // its own at the end of this block.
    server_ = std::make_unique<httplib::SSLServer>(cert_.cert.get(), key.get());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("the simulator's server cannot start");
  // One connection must be able to carry a whole session.
  server_->set_keep_alive_max_count(100000);
  // Headers and body go out in separate writes; without this each reply waits for a delayed ACK.
  server_->set_tcp_nodelay(true);
  // 64 shifted left by 20 is 67108864 bytes, or 64 MiB.
  server_->set_payload_max_length(64u << 20);
  // Runs after routing, so it also lowers the names of headers that a fault added.
  server_->set_post_routing_handler(
      [state = state_.get()](const httplib::Request&, httplib::Response& response) {
        if (state->lowerCaseHeaders) lowerHeaderNames(response);
      });

  addUser(kAdminUser, kAdminOrg, kAdminPassword);
  SimRouter router(*server_, *state_);
  // The server takes the first pattern that matches in registration order, so extra routes can
  // override the built-in ones and the catch-all patterns have to come last.
  if (options_.extraRoutes) options_.extraRoutes(router);
  registerSimSupportRoutes(router);
  registerSessionRoutes(router);
  registerAccountRoutes(router);
  registerExtensionRoutes(router);
  registerCloudExtensionRoutes(router);
  registerUiRoutes(router);
  // Whatever no area claims is still recorded (and can be faulted).
  auto notFound = [](const httplib::Request&, httplib::Response& response) {
    sendJsonError(response, 404, "NOT_FOUND", "The requested resource could not be found.");
  };
  router.get(".*", notFound);
  router.post(".*", notFound);
  router.put(".*", notFound);
  router.patch(".*", notFound);
  router.del(".*", notFound);

  // Port 0 lets the system choose a free one. Binding happens before the thread starts, so a
  // failure throws from the constructor and port_ is settled before url() can be called.
  port_ = options_.port == 0
              ? server_->bind_to_any_port(options_.bindAddress)
              : (server_->bind_to_port(options_.bindAddress, options_.port) ? options_.port : -1);
  if (port_ <= 0) throw std::runtime_error("the simulator cannot bind a port");
  thread_ = std::thread([this] {
    // A client that drops a connection (refusing the certificate, say) must
    // not end the test process when a worker writes to it; the workers start
    // from this thread and inherit its mask.
    testing::blockSigpipeInThisThread();
    server_->listen_after_bind();
  });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DrovikSim::~DrovikSim() {
  // stop makes listen_after_bind return, without which the join would wait forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string DrovikSim::url(const std::string& host) const {
  return std::string(options_.tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> DrovikSim::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Compares the path exactly and without its query. requests() returns a copy, so moving entries
// out of it leaves the log intact.
std::vector<RecordedRequest> DrovikSim::requestsTo(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

void DrovikSim::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

void DrovikSim::addFault(Fault fault) {
  std::lock_guard lock(state_->mutex);
  // Appended at the end, so an earlier fault that matches the same request is used first.
  state_->faults.push_back(std::move(fault));
}

void DrovikSim::clearFaults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

void DrovikSim::addUser(const std::string& name, const std::string& org, const std::string& password,
                        std::vector<std::string> roles) {
  std::lock_guard lock(state_->mutex);
  // An organisation keeps its id when more users join it. Adding the same name and organisation
  // again replaces the user and gives it a new id.
  if (!state_->orgIds.contains(org)) state_->orgIds[org] = state_->newId();
  state_->users[name + "@" + org] = DrovikUser{name, org, password, std::move(roles), state_->newId()};
}

long DrovikSim::handshakes() const {
  if (!options_.tls) return 0;
  // Counts completed handshakes. The cast holds because the constructor creates an SSLServer
  // whenever tls is set.
  return SSL_CTX_sess_accept_good(static_cast<httplib::SSLServer&>(*server_).ssl_context());
}

size_t DrovikSim::connections() const {
  // Counts distinct client address and port pairs in the log. A connection that never delivered a
  // request is not seen, and clearRequests starts the count afresh.
  std::set<std::pair<std::string, int>> seen;
  for (const RecordedRequest& request : requests()) seen.emplace(request.remoteAddr, request.remotePort);
  return seen.size();
}

}  // namespace kiv::sim
