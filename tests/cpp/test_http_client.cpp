// The HTTP transport against a local server: retries, time-outs, failures, request details.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/common/errors.h"
#include "core/http/http_client.h"
#include "support/capture_log.h"
#include "support/server_process.h"
#include "support/test_http_server.h"

using namespace mosswork::core;
using namespace mosswork::core::http;
using mosswork::testing::CaptureLog;
using mosswork::testing::TestHttpServer;
using mosswork::testing::TestReply;
using mosswork::testing::TestRequest;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

HttpClientOptions fast_options() {
  HttpClientOptions o;
  o.retry.backoff_factor = 0.01;
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.read_timeout = std::chrono::milliseconds(2000);
  return o;
}

Request get(const TestHttpServer& server, const std::string& path = "/") {
  Request r;
  r.url = server.url(path);
  return r;
}

// Fails the first `failures` requests with `status`, then answers 200 "ok".
TestHttpServer::Handler fail_first(int failures, int status, std::atomic<int>& seen) {
  return [failures, status, &seen](const TestRequest&) {
    TestReply reply;
    if (seen++ < failures) {
      reply.status = status;
      reply.body = "busy";
    } else {
      reply.body = "ok";
    }
    return reply;
  };
}

}  // namespace

TEST(HttpClient, RetriesServerErrorsThenSucceedsWithBackoff) {
  std::atomic<int> seen{0};
  TestHttpServer server(fail_first(3, 503, seen));
  HttpClient client;  // the shared pool's policy: 3 retries, factor 0.5
  auto t0 = Clock::now();
  Response r = client.send(get(server));
  double elapsed = seconds_since(t0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(server.requests(), 4);
  // Sleeps of 0, 1 and 2 seconds between the four attempts.
  EXPECT_GE(elapsed, 2.9);
  EXPECT_LT(elapsed, 4.5);
  // Error bodies were read to the end, so one connection carried all four attempts.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, ExhaustedRetriesRaiseWithLastBodyOrReturnIt) {
  std::atomic<int> seen{0};
  TestHttpServer server(fail_first(100, 502, seen));
  HttpClient client(fast_options());
  try {
    client.send(get(server));
    FAIL() << "expected HttpStatusError";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 502);
    EXPECT_EQ(e.body(), "busy");
  }
  EXPECT_EQ(server.requests(), 4);

  HttpClientOptions o = fast_options();
  o.retry.raise_on_status = false;
  HttpClient lenient(o);
  Response r = lenient.send(get(server));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(server.requests(), 8);
}

TEST(HttpClient, NotFoundAndPostErrorsAreNotRetried) {
  std::atomic<int> seen{0};
  TestHttpServer server([&](const TestRequest& req) {
    ++seen;
    TestReply reply;
    reply.status = req.method == "POST" ? 503 : 404;
    reply.body = "no";
    return reply;
  });
  HttpClient client(fast_options());
  Response r = client.send(get(server));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no");
  EXPECT_EQ(seen.load(), 1);

  Request post = get(server);
  post.method = "POST";
  post.body = "{}";
  EXPECT_EQ(client.send(post).status, 503);
  EXPECT_EQ(seen.load(), 2);

  Request strict = get(server);
  strict.raise_for_status = true;
  try {
    client.send(strict);
    FAIL() << "expected HttpStatusError";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.body(), "no");
  }
  EXPECT_EQ(seen.load(), 3);
}

TEST(HttpClient, RetryAfterHeaderSetsTheWait) {
  std::atomic<int> seen{0};
  TestHttpServer server([&](const TestRequest&) {
    TestReply reply;
    if (seen++ == 0) {
      reply.status = 429;  // not in the list, but Retry-After asks for a retry
      reply.headers = {{"Retry-After", "1"}};
    }
    return reply;
  });
  HttpClient client(fast_options());
  auto t0 = Clock::now();
  EXPECT_EQ(client.send(get(server)).status, 200);
  EXPECT_GE(seconds_since(t0), 0.95);
  EXPECT_EQ(seen.load(), 2);
}

TEST(HttpClient, ConnectionRefusedIsRetriedThenRaised) {
  const int port = mosswork::testing::free_port();
  CaptureLog log;
  HttpClient client(fast_options(), log);
  for (const char* method : {"GET", "POST"}) {
    Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_THROW(client.send(r), ConnectionClosed) << method;
  }
  // Nothing reached a server, so POST is retried as well: three retries each.
  EXPECT_EQ(log.count_containing("Retrying"), 6);
}

TEST(HttpClient, StalledServerHitsTheReadTimeout) {
  TestHttpServer server([](const TestRequest&) {
    TestReply reply;
    reply.mode = TestReply::Mode::kStall;
    reply.stall = std::chrono::seconds(10);
    return reply;
  });
  HttpClientOptions o = fast_options();
  o.read_timeout = std::chrono::milliseconds(300);
  o.retry.backoff_factor = 0;
  HttpClient client(o);
  auto t0 = Clock::now();
  EXPECT_THROW(client.send(get(server)), Timeout);
  double elapsed = seconds_since(t0);
  // GET is retried after a read time-out: four attempts of 0.3 s.
  EXPECT_EQ(server.requests(), 4);
  EXPECT_GE(elapsed, 1.15);
  EXPECT_LT(elapsed, 3.5);

  Request post = get(server);
  post.method = "POST";
  post.body = "x";
  t0 = Clock::now();
  EXPECT_THROW(client.send(post), Timeout);
  EXPECT_EQ(server.requests(), 5);  // not retried: it may have been processed
  EXPECT_LT(seconds_since(t0), 1.5);

  // A per-request time-out replaces the client's.
  Request quick = get(server);
  quick.timeout = std::chrono::milliseconds(100);
  t0 = Clock::now();
  EXPECT_THROW(client.send(quick), Timeout);
  EXPECT_LT(seconds_since(t0), 1.2);
}

TEST(HttpClient, DroppedConnectionRetriesIdempotentRequestsOnly) {
  std::atomic<int> seen{0};
  TestHttpServer server([&](const TestRequest&) {
    TestReply reply;
    if (seen++ % 2 == 0) reply.mode = TestReply::Mode::kClose;  // every other request
    reply.body = "fine";
    return reply;
  });
  HttpClient client(fast_options());
  Response r = client.send(get(server));
  EXPECT_EQ(r.body, "fine");
  EXPECT_EQ(seen.load(), 2);

  Request post = get(server);
  post.method = "POST";
  post.body = "payload";
  EXPECT_THROW(client.send(post), ConnectionClosed);
  EXPECT_EQ(seen.load(), 3);
}

TEST(HttpClient, SendsMethodHeadersBodyAndBasicAuthApartFromTheUrl) {
  std::vector<TestRequest> got;
  std::mutex mu;
  TestHttpServer server([&](const TestRequest& req) {
    std::lock_guard lock(mu);
    got.push_back(req);
    TestReply reply;
    reply.headers = {{"X-Multi", "a"}, {"x-multi", "b"}, {"Content-Type", "text/plain"}};
    reply.body = req.method == "HEAD" ? "" : "echo:" + req.body;
    return reply;
  });
  HttpClient client(fast_options());

  Request put = get(server, "/p%20q/r?x=1");
  put.method = "PUT";
  put.body = std::string_view("hello\0world", 11);
  put.headers = {{"X-Custom", "v1"}, {"Content-Type", "application/json"}};
  put.basic_auth = BasicAuth{"ad:min", "p@ss:w/rd"};
  Response r = client.send(put);
  EXPECT_EQ(r.body, std::string("echo:hello\0world", 16));
  EXPECT_EQ(r.headers.get("content-type"), "text/plain");
  EXPECT_EQ(r.headers.get_all("X-MULTI"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_FALSE(r.headers.get("missing").has_value());

  Request post = get(server);
  post.method = "POST";  // no body: still a Content-Length of 0
  client.send(post);
  Request del = get(server, "/item");
  del.method = "DELETE";
  client.send(del);
  Request head = get(server, "/item");
  head.method = "HEAD";
  EXPECT_EQ(client.send(head).status, 200);

  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].target, "/p%20q/r?x=1");
  EXPECT_EQ(got[0].headers["x-custom"], "v1");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  EXPECT_EQ(got[0].headers.count("expect"), 0u);
  // base64("ad:min:p@ss:w/rd"): the password is sent whole, whatever it holds.
  EXPECT_EQ(got[0].headers["authorization"], "Basic YWQ6bWluOnBAc3M6dy9yZA==");
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].headers["content-length"], "0");
  EXPECT_EQ(got[1].headers.count("content-type"), 0u);
  EXPECT_EQ(got[2].method, "DELETE");
  EXPECT_EQ(got[3].method, "HEAD");
  // Keep-alive throughout.
  EXPECT_EQ(server.connections(), 1);
}

namespace {

// A body that can be read once only.
class OneShotSource final : public BodySource {
 public:
  explicit OneShotSource(std::string data) : data_(std::move(data)) {}
  std::uint64_t size() const override { return data_.size(); }
  std::size_t read(char* dst, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  bool rewind() override { return false; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A body whose reads fail after the first piece.
class FailingSource final : public BodySource {
 public:
  std::uint64_t size() const override { return 1 << 20; }
  std::size_t read(char* dst, std::size_t n) override {
    if (calls_++ > 0) throw IoError(EIO, "disk went away");
    std::memset(dst, 'a', n);
    return n;
  }
  bool rewind() override { return true; }

 private:
  int calls_ = 0;
};

}  // namespace

TEST(HttpClient, StreamedUploadsAreRewoundForRetries) {
  std::vector<std::string> bodies;
  std::mutex mu;
  std::atomic<int> seen{0};
  TestHttpServer server([&](const TestRequest& req) {
    std::lock_guard lock(mu);
    bodies.push_back(req.body);
    TestReply reply;
    if (seen++ == 0) reply.status = 503;
    return reply;
  });
  // A file of 300 KiB with varied content.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("mosswork-upload-" + std::to_string(::getpid()));
  std::string content;
  for (std::size_t i = 0; i < 300 * 1024; ++i)
    content.push_back(static_cast<char>((i * 7919) % 251));
  std::ofstream(path, std::ios::binary) << content;

  HttpClient client(fast_options());
  {
    FileBodySource file = FileBodySource::open(path);
    Request put = get(server, "/upload");
    put.method = "PUT";
    put.body_source = &file;
    EXPECT_EQ(client.send(put).status, 200);
  }
  std::filesystem::remove(path);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], content);
  EXPECT_EQ(bodies[1], content);

  // A body that cannot be read twice is not sent twice.
  seen = 0;
  OneShotSource once("only once");
  Request put = get(server, "/once");
  put.method = "PUT";
  put.body_source = &once;
  EXPECT_THROW(client.send(put), InvalidArgument);
  EXPECT_EQ(bodies.size(), 3u);

  // A failing body source ends the request with its own error, without retries.
  FailingSource failing;
  Request broken = get(server, "/broken");
  broken.method = "PUT";
  broken.body_source = &failing;
  EXPECT_THROW(client.send(broken), IoError);
  EXPECT_LE(bodies.size(), 3u);
}

TEST(HttpClient, InvalidRequestsAreRejected) {
  HttpClient client(fast_options());
  Request empty;
  EXPECT_THROW(client.send(empty), InvalidArgument);
  Request bad;
  bad.url = "nosuchscheme://127.0.0.1/";
  EXPECT_THROW(client.send(bad), InvalidArgument);
  HttpClientOptions zero;
  zero.max_connections = 0;
  EXPECT_THROW(HttpClient{zero}, InvalidArgument);
}
