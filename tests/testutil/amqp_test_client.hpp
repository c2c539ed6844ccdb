#pragma once

#include <string>

#include "util/error.hpp"

struct amqp_rpc_reply_t_;

namespace kiv::testing {

// A small AMQP client for setting up and checking what the broker holds,
// independent of the code under test.
class AmqpTestClient {
 public:
  AmqpTestClient() = default;
  ~AmqpTestClient();
  AmqpTestClient(const AmqpTestClient&) = delete;
  AmqpTestClient& operator=(const AmqpTestClient&) = delete;

  Status connect(const std::string& host, int port, const std::string& vhost, const std::string& user,
                 const std::string& password);
  Status declareExchange(const std::string& name, const std::string& type = "direct");
  Status declareQueue(const std::string& name, bool durable);
  Status deleteQueue(const std::string& name);
  Status publish(const std::string& exchange, const std::string& routingKey, const std::string& body);
  // The body of the next message of `queue` (acknowledged); an error when there is none.
  Result<std::string> get(const std::string& queue);

 private:
  Status check(const char* what);
  Status check(const char* what, const amqp_rpc_reply_t_& reply);
  struct State;
  State* state_ = nullptr;
};

}  // namespace kiv::testing
