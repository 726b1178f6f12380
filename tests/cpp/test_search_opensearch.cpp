// The OpenSearch client: address parsing, document sources found, missing and refused,
// credentials with awkward characters, and failover between hosts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/errors.h"
#include "core/search/opensearch_client.h"
#include "support/server_process.h"
#include "support/test_http_server.h"

using namespace mosswork::core;
using namespace mosswork::core::search;
using mosswork::testing::ServerProcess;
using mosswork::testing::TestHttpServer;
using mosswork::testing::TestReply;
using mosswork::testing::TestRequest;

namespace {

constexpr const char* kUser = "admin";
// Every character a URL would split on.
constexpr const char* kPassword = "p@ss:w/rd@x";

ServerProcess start_standin() {
  return ServerProcess({mosswork::testing::python_executable(),
                        mosswork::testing::source_dir() + "/tests/servers/opensearch_standin.py",
                        "--port", "{port}", "--user", kUser, "--password", kPassword});
}

OpenSearchClient client_for(int port, const std::string& password = kPassword) {
  OpenSearchOptions o;
  o.hosts = {OpenSearchHost{std::nullopt, "127.0.0.1", port, ""}};
  o.auth = http::BasicAuth{kUser, password};
  o.timeout = std::chrono::milliseconds(3000);
  return OpenSearchClient(o);
}

}  // namespace

TEST(OpenSearchAddress, CredentialsEndAtTheLastAt) {
  OpenSearchAddress a = parse_opensearch_address("http://admin:p@ss:w/rd@127.0.0.1:9201");
  EXPECT_EQ(a.host.scheme, "http");
  EXPECT_EQ(a.host.host, "127.0.0.1");
  EXPECT_EQ(a.host.port, 9201);
  ASSERT_TRUE(a.auth.has_value());
  EXPECT_EQ(a.auth->user, "admin");
  EXPECT_EQ(a.auth->password, "p@ss:w/rd");
  EXPECT_EQ(a.host.url_prefix, "");

  OpenSearchAddress tls = parse_opensearch_address("https://user:%41@search.local");
  EXPECT_EQ(tls.host.port, 443);
  EXPECT_EQ(tls.auth->password, "%41");  // taken as written

  OpenSearchAddress bare = parse_opensearch_address("search.local");
  EXPECT_FALSE(bare.host.scheme.has_value());
  EXPECT_EQ(bare.host.port, 9200);
  EXPECT_FALSE(bare.auth.has_value());

  OpenSearchAddress prefixed = parse_opensearch_address("h:9300/proxy/es/");
  EXPECT_EQ(prefixed.host.port, 9300);
  EXPECT_EQ(prefixed.host.url_prefix, "/proxy/es");

  OpenSearchAddress v6 = parse_opensearch_address("http://u:p@[::1]:9205");
  EXPECT_EQ(v6.host.host, "::1");
  EXPECT_EQ(v6.host.port, 9205);

  EXPECT_THROW(parse_opensearch_address("ftp://h"), InvalidArgument);
  EXPECT_THROW(parse_opensearch_address("http://u:p@"), InvalidArgument);
  EXPECT_THROW(parse_opensearch_address("http://h:port"), InvalidArgument);
  EXPECT_THROW(parse_opensearch_address("http://h:70000"), InvalidArgument);
}

TEST(OpenSearchClient, SourcesFoundMissingAndRefused) {
  ServerProcess standin = start_standin();
  OpenSearchClient client = client_for(standin.port());
  const std::string source = R"({"document_plaintext":"全文 text \"quoted\"","title":"t"})";
  auto indexed = nlohmann::json::parse(client.index("kb_docs", "document_42", source, true));
  EXPECT_EQ(indexed["result"], "created");
  client.index("kb_docs", "document_empty", R"({"document_plaintext":""})");

  // The source comes back byte for byte.
  EXPECT_EQ(client.get_source("kb_docs", "document_42"), source);
  EXPECT_EQ(
      nlohmann::json::parse(client.get_source("kb_docs", "document_empty"))["document_plaintext"],
      "");

  try {
    client.get_source("kb_docs", "document_7");
    FAIL() << "expected NotFound";
  } catch (const NotFound& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_NE(e.body().find("resource_not_found_exception"), std::string::npos);
  }
  try {
    client.get_source("no_such_index", "document_42");
    FAIL() << "expected NotFound";
  } catch (const NotFound& e) {
    EXPECT_NE(e.body().find("index_not_found_exception"), std::string::npos);
  }

  // A refused login is not a missing document.
  OpenSearchClient wrong = client_for(standin.port(), "p@ss:w/rd");
  try {
    wrong.get_source("kb_docs", "document_42");
    FAIL() << "expected HttpStatusError";
  } catch (const NotFound&) {
    FAIL() << "401 reported as NotFound";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 401);
  }
  // Ids are path-encoded: a "/" in an id stays inside the id.
  client.index("kb_docs", "a/b c", R"({"document_plaintext":"slash"})");
  EXPECT_EQ(client.get_source("kb_docs", "a/b c"), R"({"document_plaintext":"slash"})");
  EXPECT_THROW(client.get_source("kb_docs", ""), InvalidArgument);
}

TEST(OpenSearchClient, PasswordThatLooksLikeAHostNeverRedirectsTheRequest) {
  ServerProcess standin = start_standin();
  std::atomic<int> decoy_hits{0};
  TestHttpServer decoy([&](const TestRequest&) {
    ++decoy_hits;
    TestReply reply;
    reply.body = "{}";
    return reply;
  });
  // A naive split at the first "@" would send this request to the decoy.
  const std::string password = "x@127.0.0.1:" + std::to_string(decoy.port()) + "/y";
  ServerProcess guarded({mosswork::testing::python_executable(),
                         mosswork::testing::source_dir() + "/tests/servers/opensearch_standin.py",
                         "--port", "{port}", "--user", kUser, "--password", password});
  const std::string address = std::string("http://") + kUser + ":" + password +
                              "@127.0.0.1:" + std::to_string(guarded.port());
  OpenSearchAddress parsed = parse_opensearch_address(address);
  EXPECT_EQ(parsed.host.port, guarded.port());
  EXPECT_EQ(parsed.auth->password, password);

  OpenSearchOptions o;
  o.hosts = {parsed.host};
  o.auth = parsed.auth;
  OpenSearchClient client(o);
  client.index("idx", "1", R"({"document_plaintext":"right host"})");
  EXPECT_EQ(client.get_source("idx", "1"), R"({"document_plaintext":"right host"})");
  EXPECT_EQ(decoy_hits.load(), 0);
  EXPECT_EQ(client.base_urls(),
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(guarded.port())});
}

TEST(OpenSearchClient, FailsOverToTheNextHost) {
  ServerProcess standin = start_standin();
  std::atomic<int> busy_hits{0};
  TestHttpServer busy([&](const TestRequest&) {
    ++busy_hits;
    TestReply reply;
    reply.status = 503;
    reply.body = "{}";
    return reply;
  });
  const int dead = mosswork::testing::free_port();
  OpenSearchOptions o;
  o.hosts = {OpenSearchHost{std::nullopt, "127.0.0.1", dead, ""},
             OpenSearchHost{std::nullopt, "127.0.0.1", busy.port(), ""},
             OpenSearchHost{std::nullopt, "127.0.0.1", standin.port(), ""}};
  o.auth = http::BasicAuth{kUser, kPassword};
  OpenSearchClient client(o);
  client.index("idx", "1", R"({"document_plaintext":"x"})");  // dead, busy, then the stand-in
  EXPECT_EQ(busy_hits.load(), 1);

  OpenSearchOptions single;
  single.hosts = {OpenSearchHost{std::nullopt, "127.0.0.1", dead, ""}};
  single.max_retries = 0;
  EXPECT_THROW(OpenSearchClient(single).get_source("idx", "1"), ConnectionClosed);
  OpenSearchOptions none;
  EXPECT_THROW(OpenSearchClient{none}, InvalidArgument);
}
