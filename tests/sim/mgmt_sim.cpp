/*
 * Runs an HTTP server on a thread of its own and answers from state that a test sets through the
 * setters. A routed request is first recorded, then answered by a function that looks for an
 * override of its route before it uses the clusters or the scripted replies. The test's thread and
 * the server's workers share that state, so it is read and written under mutex_. Starting goes
 * through listenOn(), which registers the routes, binds, starts the thread and returns once the
 * loop runs; stop() undoes this and leaves the clusters, overrides and recorded requests in place
 * for a restart.
 */
#include "sim/mgmt_sim.hpp"

#include <httplib.h>
#include <strings.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "testutil/sigpipe.hpp"

namespace kiv::sim {
namespace {

using Json = nlohmann::ordered_json;

Json clusterJson(const MgmtCluster& cluster) {
  return {{"id", cluster.id},
          {"extra_info_ref_id", cluster.refId},
          {"name", cluster.name},
          {"org_name", cluster.orgName},
          {"external_address", cluster.externalAddress}};
}

void reply(httplib::Response& res, const MgmtReply& answer) {
  res.status = answer.status;
  res.set_content(answer.body, "application/json");
}

}  // namespace

std::string MgmtRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes are compared first because strncasecmp looks only at the given count of
    // characters: without that, "Accept" would match "Accept-Encoding".
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return "";
}

MgmtSim::MgmtSim() = default;

MgmtSim::~MgmtSim() { stop(); }

bool MgmtSim::start() { return listenOn(0); }

bool MgmtSim::startAtServiceAddress() { return listenOn(kServicePort); }

std::string MgmtSim::host() const { return "localhost:" + std::to_string(port_); }

bool MgmtSim::listenOn(int port) {
  // A second start replaces the running server; assigning a new thread to a joinable thread_ would
  // terminate the program.
  stop();
  server_ = std::make_unique<httplib::Server>();
  // Handlers see the body, which a pre-routing hook would not: each records its request.
  auto handle = [this](std::function<MgmtReply(const httplib::Request&)> answer) {
    // The handler keeps its own copy of `answer`, since it outlives this function. It also uses
    // `this`, which holds because the destructor joins the server's thread first.
    return [this, answer](const httplib::Request& req, httplib::Response& res) {
      MgmtRequest record{req.method, req.path, req.target, {}, req.body};
      for (const auto& [key, value] : req.headers) record.headers.emplace_back(key, value);
      {
        // The lock covers the recording alone: the answering functions lock mutex_ again, and it
        // is not recursive. Recording before the reply means that a client holding its answer
        // finds its request in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(record));
      }
      reply(res, answer(req));
    };
  };
  const std::string clusters(kClustersPath);
  // Handlers are tried in the order they were registered, so the known paths must come before the
  // ".*" routes below.
  server_->Get(clusters, handle([this](const httplib::Request&) { return listClusters(); }));
  // Routed on the decoded path; the reference is then taken from the target as sent.
  server_->Patch(clusters + "/.*",
                 handle([this](const httplib::Request& req) { return patchCluster(req.target, req.body); }));
  server_->Post(std::string(kUpgradePath), handle([this](const httplib::Request&) { return upgrade(); }));
  // Unknown paths go through handle() too, so a call to a wrong address is answered with 404 and
  // still shows up in requests().
  auto unknown = handle([](const httplib::Request&) {
    return MgmtReply{404, R"({"error":"no such resource"})"};
  });
  server_->Get(".*", unknown);
  server_->Post(".*", unknown);
  server_->Patch(".*", unknown);
  server_->Put(".*", unknown);
  server_->Delete(".*", unknown);
  if (port == 0) {
    port = server_->bind_to_any_port("127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  // Either way of binding reports failure as -1 here. With server_ reset, a later stop() or the
  // destructor finds nothing to end.
  if (port <= 0) {
    server_.reset();
    return false;
  }
  port_ = port;
  // The thread holds a plain pointer to the server, so server_ may be reset only after the join in
  // stop().
  thread_ = std::thread([server = server_.get()] {
    // The workers, started from here, write to clients that may have gone.
    testing::blockSigpipeInThisThread();
    server->listen_after_bind();
  });
  // stop() only ends a server whose loop has begun.
  while (!server_->is_running()) std::this_thread::yield();
  return true;
}

void MgmtSim::stop() {
  // Makes stop() harmless before a start, after a failed one and when called twice; listenOn() and
  // the destructor rely on it.
  if (!server_) return;
  // The order matters: stopping makes listen_after_bind() return, the join waits for that, and
  // only then is the server destroyed.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void MgmtSim::setClusters(std::vector<MgmtCluster> clusters) {
  std::lock_guard lock(mutex_);
  clusters_ = std::move(clusters);
}

std::vector<MgmtCluster> MgmtSim::clusters() const {
  std::lock_guard lock(mutex_);
  return clusters_;
}

void MgmtSim::setListBody(std::string body) {
  std::lock_guard lock(mutex_);
  listBody_ = std::move(body);
}

void MgmtSim::overrideStatus(Route route, int status, std::string body) {
  std::lock_guard lock(mutex_);
  // Drops an earlier override of the same route, so the list holds at most one per route and the
  // latest call wins.
  std::erase_if(overrides_, [route](const auto& entry) { return entry.first == route; });
  overrides_.push_back({route, {status, std::move(body)}});
}

void MgmtSim::scriptUpgrade(std::vector<MgmtReply> replies) {
  std::lock_guard lock(mutex_);
  upgradeReplies_ = std::move(replies);
  upgradeCalls_ = 0;
}

std::string MgmtSim::upgradeBody(const std::string& status,
                                 const std::vector<std::pair<std::string, bool>>& steps,
                                 const std::string& cause, const std::string& from) {
  Json list = Json::array();
  for (const auto& [id, complete] : steps) list.push_back({{"id", id}, {"complete", complete}});
  return Json{{"upgrade_from", from}, {"upgrade_status", status}, {"cause", cause}, {"steps", list}}.dump();
}

std::vector<MgmtRequest> MgmtSim::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<MgmtRequest> MgmtSim::requests(std::string_view method) const {
  std::vector<MgmtRequest> matching;
  for (auto& request : requests()) {
    if (request.method == method) matching.push_back(std::move(request));
  }
  return matching;
}

void MgmtSim::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Reads overrides_ without locking: the caller must hold mutex_ already, as the three answering
// functions do.
std::optional<MgmtReply> MgmtSim::overrideFor(Route route) const {
  for (const auto& [which, answer] : overrides_) {
    if (which == route) return answer;
  }
  return std::nullopt;
}

MgmtReply MgmtSim::listClusters() const {
  std::lock_guard lock(mutex_);
  if (auto answer = overrideFor(Route::List)) return *answer;
  if (listBody_) return {200, *listBody_};
  // Made an array explicitly, so that having no clusters gives {"items":[]} and not a null.
  Json items = Json::array();
  for (const MgmtCluster& cluster : clusters_) items.push_back(clusterJson(cluster));
  return {200, Json{{"items", items}}.dump()};
}

MgmtReply MgmtSim::patchCluster(const std::string& target, const std::string& body) {
  std::lock_guard lock(mutex_);
  if (auto answer = overrideFor(Route::Patch)) return *answer;
  // A reference is one segment: a raw "/" in it addresses something else.
  std::string segment = target.substr(0, target.find('?')).substr(kClustersPath.size() + 1);
  // The check is made before decoding, so an encoded slash may be part of a reference: a target
  // ending in "/a%2Fb?x=1" gives the segment "a%2Fb" and the reference "a/b", while "/a/b" is
  // answered with 404.
  if (segment.find('/') != std::string::npos) return {404, R"({"error":"no such resource"})"};
  // The false leaves a "+" as it is instead of turning it into a space.
  const std::string refId = httplib::detail::decode_url(segment, false);
  // With exceptions off, malformed JSON yields a discarded value, which is no object and so ends
  // in the 400 below.
  Json change = Json::parse(body, nullptr, false);
  if (!change.is_object() || !change.contains("external_address") ||
      !change["external_address"].is_string()) {
    return {400, R"({"error":"bad body"})"};
  }
  for (MgmtCluster& cluster : clusters_) {
    if (cluster.refId != refId) continue;
    cluster.externalAddress = change["external_address"].get<std::string>();
    return {200, clusterJson(cluster).dump()};
  }
  return {404, R"({"error":"no such cluster"})"};
}

MgmtReply MgmtSim::upgrade() {
  std::lock_guard lock(mutex_);
  if (auto answer = overrideFor(Route::Upgrade)) return *answer;
  if (upgradeReplies_.empty()) return {500, R"({"error":"no upgrade scripted"})"};
  // With two replies scripted, successive calls use the indexes 0, 1, 1 and so on. The empty case
  // has to be ruled out first, because size() - 1 would wrap around.
  const std::size_t index = std::min(upgradeCalls_++, upgradeReplies_.size() - 1);
  return upgradeReplies_[index];
}

}  // namespace kiv::sim
