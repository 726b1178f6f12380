// Publishing through a connection per message, against the local RabbitMQ and against local
// listeners that refuse or stay silent; every failure must leave no descriptor behind.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "amqp_test_support.h"
#include "core/amqp/publisher.h"
#include "core/common/errors.h"

namespace core = mosswork::core;
using core::amqp::publish;
using core::amqp::PublishOptions;
using namespace amqp_test;
using namespace std::chrono_literals;

namespace {

PublishOptions quick() {
  PublishOptions options;
  options.connect_timeout = 300ms;
  options.reply_timeout = 300ms;
  return options;
}

// Runs a publish that must fail with Kind; returns the error text.
template <typename Kind>
std::string failure_text(const std::string& url, const std::string& exchange,
                         const std::string& type, const PublishOptions& options = {}) {
  try {
    publish(url, exchange, type, "key", R"({"n": 1})", options);
  } catch (const Kind& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong kind of error: " << e.what();
    return {};
  }
  ADD_FAILURE() << "publish did not fail";
  return {};
}

class CapturingLog final : public core::Log {
 public:
  bool enabled(core::LogLevel) const override { return true; }
  void write(core::LogLevel, std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

}  // namespace

TEST(AmqpPublish, NewExchangeIsCreatedAndTheMessageArrivesAsPersistentJson) {
  REQUIRE_BROKER();
  ExchangeGuard exchange(unique_name("new"));
  Peer peer;
  // The exchange does not exist yet, so the queue is bound right after the first publish.
  EXPECT_NE(peer.try_declare_exchange(exchange.name(), "topic", true, true, false), "");
  publish(kBrokerUrl, exchange.name(), "topic", "kb.1.done", R"({"first": true})");
  EXPECT_EQ(peer.try_declare_exchange(exchange.name(), "topic", true, true, false), "");

  const std::string queue = peer.declare_queue();
  peer.bind(queue, exchange.name(), "kb.1.done");
  const std::string body = R"({"doc_id": "a b", "text": "caf\u00e9 é", "n": [1, 2.5, null]})";
  publish(kBrokerUrl, exchange.name(), "topic", "kb.1.done", body);

  const auto delivery = peer.get(queue);
  ASSERT_TRUE(delivery.has_value());
  EXPECT_EQ(delivery->body, body);
  EXPECT_EQ(delivery->exchange, exchange.name());
  EXPECT_EQ(delivery->routing_key, "kb.1.done");
  EXPECT_EQ(delivery->content_type, "application/json");
  EXPECT_EQ(delivery->content_encoding, "utf-8");
  EXPECT_EQ(delivery->delivery_mode, 2);
  EXPECT_FALSE(peer.get(queue).has_value());
}

TEST(AmqpPublish, ExchangeIsDeclaredDurableAndNotAutoDeleted) {
  REQUIRE_BROKER();
  ExchangeGuard exchange(unique_name("durable"));
  publish(kBrokerUrl, exchange.name(), "fanout", "", "1");
  Peer peer;
  // An equivalent declaration is accepted; a non-durable or auto-delete one is not.
  EXPECT_EQ(peer.try_declare_exchange(exchange.name(), "fanout", false, true, false), "");
  const std::string not_durable =
      peer.try_declare_exchange(exchange.name(), "fanout", false, false, false);
  EXPECT_NE(not_durable.find("406 PRECONDITION_FAILED"), std::string::npos) << not_durable;
  EXPECT_NE(not_durable.find("durable"), std::string::npos) << not_durable;
  const std::string auto_delete =
      peer.try_declare_exchange(exchange.name(), "fanout", false, true, true);
  EXPECT_NE(auto_delete.find("auto_delete"), std::string::npos) << auto_delete;
}

TEST(AmqpPublish, TopicPatternsRouteByKey) {
  REQUIRE_BROKER();
  ExchangeGuard exchange(unique_name("topic"));
  publish(kBrokerUrl, exchange.name(), "topic", "setup", "0");
  Peer peer;
  const std::string done = peer.declare_queue();
  const std::string all = peer.declare_queue();
  peer.bind(done, exchange.name(), "kb.*.done");
  peer.bind(all, exchange.name(), "kb.#");

  publish(kBrokerUrl, exchange.name(), "topic", "kb.42.done", R"("done")");
  publish(kBrokerUrl, exchange.name(), "topic", "kb.42.parse.started", R"("started")");
  publish(kBrokerUrl, exchange.name(), "topic", "other.42.done", R"("other")");

  auto first = peer.get(done);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, R"("done")");
  EXPECT_FALSE(peer.get(done).has_value());  // "*" matches exactly one word

  std::vector<std::string> bodies;
  while (auto delivery = peer.get(all)) bodies.push_back(delivery->body);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"("done")", R"("started")"}));
}

TEST(AmqpPublish, RedeclaringWithTheSameTypeIsHarmless) {
  REQUIRE_BROKER();
  ExchangeGuard exchange(unique_name("same"));
  Peer peer;
  publish(kBrokerUrl, exchange.name(), "direct", "jobs", "1");
  const std::string queue = peer.declare_queue();
  peer.bind(queue, exchange.name(), "jobs");
  for (int i = 2; i <= 4; ++i) {
    publish(kBrokerUrl, exchange.name(), "direct", "jobs", std::to_string(i));
  }
  EXPECT_EQ(peer.message_count(queue), 3u);
  EXPECT_EQ(peer.get(queue)->body, "2");
}

TEST(AmqpPublish, TypeClashRaisesTheBrokersPreconditionFailure) {
  REQUIRE_BROKER();
  ExchangeGuard exchange(unique_name("clash"));
  publish(kBrokerUrl, exchange.name(), "topic", "k", "1");
  const int before = open_descriptors();
  const std::string text = failure_text<core::ReplyError>(kBrokerUrl, exchange.name(), "direct");
  EXPECT_NE(text.find("406 PRECONDITION_FAILED - inequivalent arg 'type' for exchange '" +
                      exchange.name() + "'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("received 'direct' but current is 'topic'"), std::string::npos) << text;
  EXPECT_EQ(open_descriptors(), before);
  // The exchange is untouched and still takes messages of its own type.
  Peer peer;
  const std::string queue = peer.declare_queue();
  peer.bind(queue, exchange.name(), "k");
  publish(kBrokerUrl, exchange.name(), "topic", "k", "2");
  EXPECT_EQ(peer.get(queue)->body, "2");
}

TEST(AmqpPublish, UnknownExchangeTypeIsRefused) {
  REQUIRE_BROKER();
  ExchangeGuard exchange(unique_name("badtype"));
  const int before = open_descriptors();
  const std::string text = failure_text<core::ReplyError>(kBrokerUrl, exchange.name(), "fast");
  EXPECT_NE(text.find("COMMAND_INVALID"), std::string::npos) << text;
  EXPECT_EQ(open_descriptors(), before);
}

TEST(AmqpPublish, WrongPasswordRaisesAccessRefused) {
  REQUIRE_BROKER();
  const int before = open_descriptors();
  const std::string text = failure_text<core::ReplyError>(
      "amqp://guest:not-the-password@127.0.0.1:5672//", unique_name("never"), "topic");
  EXPECT_NE(text.find("cannot log in"), std::string::npos) << text;
  EXPECT_NE(text.find("403 ACCESS_REFUSED"), std::string::npos) << text;
  EXPECT_EQ(text.find("not-the-password"), std::string::npos) << "password in the error text";
  EXPECT_EQ(open_descriptors(), before);
}

TEST(AmqpPublish, UnknownVirtualHostIsRefused) {
  REQUIRE_BROKER();
  const int before = open_descriptors();
  const std::string text = failure_text<core::ReplyError>(
      "amqp://guest:guest@127.0.0.1:5672/no-such-vhost", unique_name("never"), "topic");
  EXPECT_NE(text.find("530 NOT_ALLOWED"), std::string::npos) << text;
  EXPECT_NE(text.find("no-such-vhost"), std::string::npos) << text;
  EXPECT_EQ(open_descriptors(), before);
}

TEST(AmqpPublish, DefaultAndBuiltInExchangesAreUsedWithoutDeclaring) {
  REQUIRE_BROKER();
  Peer peer;
  const std::string queue = peer.declare_queue();
  // The default exchange routes by queue name.
  publish(kBrokerUrl, "", "topic", queue, R"({"via": "default"})");
  auto direct = peer.get(queue);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->body, R"({"via": "default"})");
  EXPECT_EQ(direct->exchange, "");

  const std::string key = unique_name("builtin");
  peer.bind(queue, "amq.topic", key);
  publish(kBrokerUrl, "amq.topic", "topic", key, R"({"via": "amq.topic"})");
  auto builtin = peer.get(queue);
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(builtin->exchange, "amq.topic");
  EXPECT_EQ(builtin->content_type, "application/json");
}

TEST(AmqpPublish, BodiesLargerThanOneFrameArriveWhole) {
  REQUIRE_BROKER();
  ExchangeGuard exchange(unique_name("large"));
  publish(kBrokerUrl, exchange.name(), "direct", "big", "0");
  Peer peer;
  const std::string queue = peer.declare_queue();
  peer.bind(queue, exchange.name(), "big");
  std::string body = "\"";
  for (int i = 0; body.size() < 700000; ++i) body += std::to_string(i) + ",";
  body += "\"";
  publish(kBrokerUrl, exchange.name(), "direct", "big", body);
  const auto delivery = peer.get(queue);
  ASSERT_TRUE(delivery.has_value());
  EXPECT_EQ(delivery->body.size(), body.size());
  EXPECT_EQ(delivery->body, body);
}

TEST(AmqpPublish, WithoutConfirmsTheMessageStillArrives) {
  REQUIRE_BROKER();
  ExchangeGuard exchange(unique_name("noconfirm"));
  publish(kBrokerUrl, exchange.name(), "direct", "k", "0");
  Peer peer;
  const std::string queue = peer.declare_queue();
  peer.bind(queue, exchange.name(), "k");
  PublishOptions options;
  options.confirm = false;
  const int before = open_descriptors();
  publish(kBrokerUrl, exchange.name(), "direct", "k", R"([1, 2])", options);
  EXPECT_EQ(open_descriptors(), before);
  const auto delivery = peer.get_within(queue, 2s);
  ASSERT_TRUE(delivery.has_value());
  EXPECT_EQ(delivery->body, "[1, 2]");
  EXPECT_EQ(delivery->delivery_mode, 2);
}

TEST(AmqpPublish, ClosedPortRaisesConnectionClosedQuickly) {
  const int port = closed_port();
  const int before = open_descriptors();
  const auto start = Clock::now();
  const std::string text = failure_text<core::ConnectionClosed>(
      "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "//", "x", "topic");
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_NE(text.find("cannot connect to the broker at 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << text;
  EXPECT_EQ(open_descriptors(), before);
}

TEST(AmqpPublish, ListenerThatNeverAnswersTimesOut) {
  Listener silent(16);
  const int before = open_descriptors();
  const auto start = Clock::now();
  const std::string text = failure_text<core::Timeout>(
      "amqp://guest:guest@127.0.0.1:" + std::to_string(silent.port()) + "//", "x", "topic",
      quick());
  const double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 0.25);
  EXPECT_LT(elapsed, 2.0);
  EXPECT_NE(text.find("cannot log in"), std::string::npos) << text;
  EXPECT_EQ(open_descriptors(), before);
}

TEST(AmqpPublish, ConnectThatNeverCompletesTimesOut) {
  Listener full(0);
  full.fill_backlog();
  const int before = open_descriptors();
  const auto start = Clock::now();
  const std::string text = failure_text<core::Timeout>(
      "amqp://guest:guest@127.0.0.1:" + std::to_string(full.port()) + "//", "x", "topic", quick());
  const double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 0.25);
  EXPECT_LT(elapsed, 2.0);
  EXPECT_NE(text.find("cannot connect"), std::string::npos) << text;
  EXPECT_EQ(open_descriptors(), before);
}

TEST(AmqpPublish, InvalidInputFailsBeforeConnecting) {
  const int before = open_descriptors();
  EXPECT_THROW(publish("redis://127.0.0.1:6379/0", "x", "topic", "k", "1"), core::InvalidArgument);
  EXPECT_THROW(publish("amqp://guest:guest@127.0.0.1:5672//", "x", "topic", "k", "1",
                       PublishOptions{.connect_timeout = 0ms}),
               core::InvalidArgument);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(AmqpPublish, OverlongNamesAreRejectedAndLeaveNothingOpen) {
  REQUIRE_BROKER();
  const int before = open_descriptors();
  EXPECT_THROW(publish(kBrokerUrl, std::string(256, 'e'), "topic", "k", "1"),
               core::InvalidArgument);
  ExchangeGuard exchange(unique_name("longkey"));
  EXPECT_THROW(publish(kBrokerUrl, exchange.name(), "topic", std::string(256, 'k'), "1"),
               core::InvalidArgument);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(AmqpPublish, LogsWhatItSendsButNotThePassword) {
  REQUIRE_BROKER();
  ExchangeGuard exchange(unique_name("log"));
  CapturingLog log;
  publish(kBrokerUrl, exchange.name(), "topic", "kb.log", R"({"a": 1})", {}, log);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find(exchange.name()), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find("kb.log"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find("8 bytes"), std::string::npos) << log.lines[0];
  EXPECT_EQ(log.lines[0].find("guest:guest"), std::string::npos) << log.lines[0];
}

TEST(AmqpPublish, ManyThreadsEachWithItsOwnConnectionAllSucceed) {
  REQUIRE_BROKER();
  ExchangeGuard exchange(unique_name("threads"));
  publish(kBrokerUrl, exchange.name(), "topic", "setup", "0");
  Peer peer;
  const std::string queue = peer.declare_queue();
  peer.bind(queue, exchange.name(), "load.#");
  const int before = open_descriptors();

  constexpr int kThreads = 16;
  constexpr int kEach = 4;
  std::atomic<int> succeeded{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kEach; ++i) {
          publish(kBrokerUrl, exchange.name(), "topic", "load." + std::to_string(t),
                  R"({"thread": )" + std::to_string(t) + R"(, "i": )" + std::to_string(i) + "}");
          ++succeeded;
        }
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(succeeded.load(), kThreads * kEach);
  EXPECT_EQ(peer.message_count(queue), static_cast<uint32_t>(kThreads * kEach));
  EXPECT_EQ(open_descriptors(), before);
}
