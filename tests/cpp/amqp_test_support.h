// Helpers of the AMQP tests: a plain rabbitmq-c client that reads back what was published,
// descriptor counting, and local listeners that refuse, stay silent, or never finish a connect.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/amqp/rabbitmq.h"

namespace amqp_test {

using Clock = std::chrono::steady_clock;
constexpr int kBrokerPort = 5672;
constexpr const char* kBrokerUrl = "amqp://guest:guest@127.0.0.1:5672//";

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Entries of /proc/self/fd: a leaked socket shows up here.
inline int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

inline sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopback(port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

#define REQUIRE_BROKER()                                                                      \
  do {                                                                                        \
    if (!amqp_test::port_open(amqp_test::kBrokerPort)) {                                      \
      if (std::getenv("MOSSWORK_REQUIRE_SERVERS")) FAIL() << "no RabbitMQ on 127.0.0.1:5672"; \
      GTEST_SKIP() << "no RabbitMQ on 127.0.0.1:5672 (start it: scripts/servers start "       \
                      "rabbitmq)";                                                            \
    }                                                                                         \
  } while (0)

// Names unique to this process and call, so parallel test processes never collide.
inline std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return "mosswork-test." + prefix + "." + std::to_string(getpid()) + "." +
         std::to_string(counter++);
}

// A port on which nothing listens (bound for a moment, then released).
inline int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// A listening socket; the kernel completes connections into its backlog, nobody reads them.
class Listener {
 public:
  explicit Listener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, backlog) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int fd : fillers_) close(fd);
    close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }

  // Fills a zero backlog with one finished connection: later SYNs are dropped, so a connect
  // hangs as it would towards a host that drops packets.
  void fill_backlog() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in address = loopback(port_);
    connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    pollfd p{fd, POLLOUT, 0};
    const bool connected = poll(&p, 1, 2000) == 1;
    fillers_.push_back(fd);
    if (!connected) throw std::runtime_error("the backlog filler did not connect");
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

struct Delivery {
  std::string body;
  std::string exchange;
  std::string routing_key;
  std::string content_type;      // empty when the property is absent
  std::string content_encoding;  // empty when the property is absent
  int delivery_mode = 0;         // 0 when the property is absent
};

// A plain rabbitmq-c connection as guest to the local broker, independent of the code under
// test, for setting up queues and reading messages back.
class Peer {
 public:
  Peer() : state_(amqp_new_connection()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    timeval tv{5, 0};
    amqp_set_rpc_timeout(state_, &tv);
    if (amqp_socket_open_noblock(socket, "127.0.0.1", kBrokerPort, &tv) != AMQP_STATUS_OK) {
      amqp_destroy_connection(state_);
      throw std::runtime_error("peer cannot connect");
    }
    expect_ok(amqp_login(state_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                         "guest", "guest"),
              "login");
    amqp_channel_open(state_, 1);
    expect_ok(amqp_get_rpc_reply(state_), "channel.open");
  }
  ~Peer() {
    amqp_channel_close(state_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // A server-named, exclusive queue that goes away with this peer.
  std::string declare_queue() {
    auto* ok = amqp_queue_declare(state_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    expect_ok(amqp_get_rpc_reply(state_), "queue.declare");
    return text(ok->queue);
  }

  void bind(const std::string& queue, const std::string& exchange, const std::string& key) {
    amqp_queue_bind(state_, 1, bytes(queue), bytes(exchange), bytes(key), amqp_empty_table);
    expect_ok(amqp_get_rpc_reply(state_), "queue.bind");
  }

  // Messages waiting in a queue (passive declaration).
  uint32_t message_count(const std::string& queue) {
    auto* ok = amqp_queue_declare(state_, 1, bytes(queue), 1, 0, 1, 1, amqp_empty_table);
    expect_ok(amqp_get_rpc_reply(state_), "queue.declare passive");
    return ok->message_count;
  }

  // basic.get with auto-ack; nothing when the queue is empty.
  std::optional<Delivery> get(const std::string& queue) {
    amqp_rpc_reply_t reply = amqp_basic_get(state_, 1, bytes(queue), 1);
    expect_ok(reply, "basic.get");
    if (reply.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) return std::nullopt;
    const auto* get_ok = static_cast<amqp_basic_get_ok_t*>(reply.reply.decoded);
    Delivery delivery;
    delivery.exchange = text(get_ok->exchange);
    delivery.routing_key = text(get_ok->routing_key);
    amqp_message_t message;
    expect_ok(amqp_read_message(state_, 1, &message, 0), "read message");
    delivery.body = text(message.body);
    const amqp_basic_properties_t& p = message.properties;
    if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) delivery.content_type = text(p.content_type);
    if (p._flags & AMQP_BASIC_CONTENT_ENCODING_FLAG) {
      delivery.content_encoding = text(p.content_encoding);
    }
    if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) delivery.delivery_mode = p.delivery_mode;
    amqp_destroy_message(&message);
    amqp_maybe_release_buffers(state_);
    return delivery;
  }

  // Polls basic.get for up to `limit`, for publishes that return before routing is certain.
  std::optional<Delivery> get_within(const std::string& queue, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (auto delivery = get(queue)) return delivery;
      if (Clock::now() >= end) return std::nullopt;
      usleep(20000);
    }
  }

  void delete_exchange(const std::string& exchange) {
    amqp_exchange_delete(state_, 1, bytes(exchange), 0);
    expect_ok(amqp_get_rpc_reply(state_), "exchange.delete");
  }

  // Declares on a second channel and reports the broker's answer: "" when accepted, else the
  // reply code and text. A refusal closes only that channel.
  std::string try_declare_exchange(const std::string& exchange, const std::string& type,
                                   bool passive, bool durable, bool auto_delete) {
    amqp_channel_open(state_, 2);
    expect_ok(amqp_get_rpc_reply(state_), "channel.open 2");
    amqp_exchange_declare(state_, 2, bytes(exchange), bytes(type), passive, durable, auto_delete, 0,
                          amqp_empty_table);
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
      amqp_channel_close(state_, 2, AMQP_REPLY_SUCCESS);
      return "";
    }
    if (reply.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION ||
        reply.reply.id != AMQP_CHANNEL_CLOSE_METHOD) {
      throw std::runtime_error("exchange.declare failed without a channel error");
    }
    const auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
    std::string answer = std::to_string(close->reply_code) + " " + text(close->reply_text);
    amqp_channel_close_ok_t ok{};
    amqp_send_method(state_, 2, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    return answer;
  }

 private:
  static amqp_bytes_t bytes(const std::string& s) {
    return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
  }
  static std::string text(amqp_bytes_t b) {
    return std::string(static_cast<const char*>(b.bytes), b.len);
  }
  static void expect_ok(const amqp_rpc_reply_t& reply, const char* what) {
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      throw std::runtime_error(std::string("peer: ") + what + " failed");
    }
  }

  amqp_connection_state_t state_;
};

// Deletes an exchange at the end of a test, so the shared broker does not fill up.
class ExchangeGuard {
 public:
  explicit ExchangeGuard(std::string name) : name_(std::move(name)) {}
  ~ExchangeGuard() {
    try {
      Peer().delete_exchange(name_);
    } catch (...) {
    }
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace amqp_test
