#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace kiv::testing {

// A peer on 127.0.0.3:5672 (the plain AMQP port, which the client always
// dials) that speaks just enough AMQP 0-9-1 to refuse with a text of its
// choosing: at the login, with a connection close, or at the queue
// declaration, with a channel close. For the tests of what a hostile broker
// can make the tool print; the real broker is in tests/broker.
class AmqpPeer {
 public:
  enum class Refuse { Login, QueueDeclare };

  AmqpPeer(Refuse when, std::string replyText);
  ~AmqpPeer();
  AmqpPeer(const AmqpPeer&) = delete;
  AmqpPeer& operator=(const AmqpPeer&) = delete;

  static constexpr const char* kHost = "127.0.0.3";
  // False when the port was taken (a broker listening on every address).
  bool listening() const { return listener_ >= 0; }

 private:
  void serve();
  void talk(int client);

  Refuse when_;
  std::string replyText_;
  int listener_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace kiv::testing
