/*
 * Wraps the blocking calls of rabbitmq-c and turns their outcomes into Status or Result. connect()
 * has to come first, since the other operations use state_ without testing it; it logs in and
 * opens the one channel they all share. Calls that the broker answers pass through check(), which
 * puts the broker's code and text into the error. The destructor closes and frees whatever
 * connect() got to.
 */
#include "testutil/amqp_test_client.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <fmt/format.h>

namespace kiv::testing {
namespace {

constexpr amqp_channel_t kChannel = 1;

// Points into `text` without copying, so the string must outlive the library call that uses the
// result. The cast is needed because the library's field is not const; the bytes are only meant to
// be read.
amqp_bytes_t bytesOf(const std::string& text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

// Copies by length, as the library's byte strings carry no terminating null.
std::string textOf(amqp_bytes_t bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

}  // namespace

struct AmqpTestClient::State {
  amqp_connection_state_t connection = amqp_new_connection();
  bool open = false;
};

AmqpTestClient::~AmqpTestClient() {
  if (state_ == nullptr) return;
  // The closing handshake is only for a connection that the broker has not closed itself; the
  // memory is released in both cases.
  if (state_->open) amqp_connection_close(state_->connection, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(state_->connection);
  delete state_;
}

// For calls that don't return their reply: the library keeps the reply of the latest one, so this
// must run before the next call.
Status AmqpTestClient::check(const char* what) { return check(what, amqp_get_rpc_reply(state_->connection)); }

Status AmqpTestClient::check(const char* what, const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return fail(fmt::format("{}: {}", what, amqp_error_string2(reply.library_error)));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        // The broker has ended the connection, so the destructor must not attempt the closing
        // handshake. A channel close, below, leaves the connection itself open.
        state_->open = false;
        auto* closed = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        return fail(fmt::format("{}: {} {}", what, closed->reply_code, textOf(closed->reply_text)));
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* closed = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        return fail(fmt::format("{}: {} {}", what, closed->reply_code, textOf(closed->reply_text)));
      }
      return fail(fmt::format("{}: unexpected method {:#x}", what, reply.reply.id));
    default:
      return fail(fmt::format("{}: no reply", what));
  }
}

Status AmqpTestClient::connect(const std::string& host, int port, const std::string& vhost,
                               const std::string& user, const std::string& password) {
  // state_ is also kept after a failed attempt, so an object serves for one connect() only.
  if (state_ != nullptr) return fail("already connected");
  state_ = new State;
  amqp_socket_t* socket = amqp_tcp_socket_new(state_->connection);
  if (socket == nullptr) return fail("can't create a socket");
  // The same 30 seconds limit the TCP connection and then the wait for the broker's answer to each
  // call.
  timeval limit{30, 0};
  if (int rc = amqp_socket_open_noblock(socket, host.c_str(), port, &limit); rc != AMQP_STATUS_OK) {
    return fail(fmt::format("connect {}:{}: {}", host, port, amqp_error_string2(rc)));
  }
  amqp_set_rpc_timeout(state_->connection, &limit);
  auto reply = amqp_login(state_->connection, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                          AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
  // Set before check(), which clears it when the broker refuses the login with a connection close;
  // set afterwards, it would hide that.
  state_->open = true;
  if (auto login = check("login", reply); !login) return login;
  amqp_channel_open(state_->connection, kChannel);
  return check("channel.open");
}

Status AmqpTestClient::declareExchange(const std::string& name, const std::string& type) {
  amqp_exchange_declare(state_->connection, kChannel, bytesOf(name), bytesOf(type), /*passive=*/0,
                        /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  return check("exchange.declare");
}

Status AmqpTestClient::declareQueue(const std::string& name, bool durable) {
  // The numbers are, in order: not passive, the durable flag, not exclusive, no automatic
  // deletion.
  amqp_queue_declare(state_->connection, kChannel, bytesOf(name), 0, durable ? 1 : 0, 0, 0, amqp_empty_table);
  return check("queue.declare");
}

Status AmqpTestClient::deleteQueue(const std::string& name) {
  amqp_queue_delete(state_->connection, kChannel, bytesOf(name), /*if_unused=*/0, /*if_empty=*/0);
  return check("queue.delete");
}

Status AmqpTestClient::publish(const std::string& exchange, const std::string& routingKey,
                               const std::string& body) {
  int rc = amqp_basic_publish(state_->connection, kChannel, bytesOf(exchange), bytesOf(routingKey),
                              /*mandatory=*/0, /*immediate=*/0, nullptr, bytesOf(body));
  // The broker sends no answer to a publish, so success means only that the message was written
  // out. An exchange that doesn't exist would show up in a later call, as a channel close.
  if (rc != AMQP_STATUS_OK) return fail(fmt::format("basic.publish: {}", amqp_error_string2(rc)));
  return {};
}

Result<std::string> AmqpTestClient::get(const std::string& queue) {
  amqp_rpc_reply_t reply = amqp_basic_get(state_->connection, kChannel, bytesOf(queue), /*no_ack=*/1);
  if (auto got = check("basic.get", reply); !got) return fail(got.error());
  // An empty queue is a normal reply to the library, so check() lets it through and only the
  // method id tells it apart.
  if (reply.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) return fail(fmt::format("queue {} is empty", queue));
  amqp_message_t message;
  // The reply to basic.get announces the message; its properties and body follow in frames of
  // their own and have to be read before the channel is used again.
  reply = amqp_read_message(state_->connection, kChannel, &message, 0);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return fail("reading the message failed");
  // Copied out first, because destroying the message frees the memory that its body points to.
  std::string body = textOf(message.body);
  amqp_destroy_message(&message);
  return body;
}

}  // namespace kiv::testing
