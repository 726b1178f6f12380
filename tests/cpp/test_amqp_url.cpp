// Reading amqp:// broker URLs: escapes, virtual hosts, defaults and malformed input.
#include <gtest/gtest.h>

#include <string>

#include "core/amqp/url.h"
#include "core/common/errors.h"
#include "core/common/url.h"

using mosswork::core::InvalidArgument;
using mosswork::core::quote;
using mosswork::core::amqp::parse_url;
using mosswork::core::amqp::Url;

TEST(AmqpUrl, ServiceUrlWithDefaultVirtualHost) {
  EXPECT_EQ(parse_url("amqp://guest:quill@127.0.0.1:5672//"),
            (Url{"127.0.0.1", 5672, "guest", "quill", "/"}));
  EXPECT_EQ(parse_url("amqp://svc:pw@mq.internal:5673/prod"),
            (Url{"mq.internal", 5673, "svc", "pw", "prod"}));
}

TEST(AmqpUrl, DecodesEscapedUserAndPassword) {
  const Url url = parse_url("amqp://a%20b%40c:p%2Fq%3Ar%25@h:5672//");
  EXPECT_EQ(url.user, "a b@c");
  EXPECT_EQ(url.password, "p/q:r%");
  EXPECT_EQ(parse_url("amqp://%C3%A9:x@h//").user, "é");
  // Only the first ":" splits user from password; an escape-free "%" stays as it is.
  EXPECT_EQ(parse_url("amqp://u:a:b@h//").password, "a:b");
  EXPECT_EQ(parse_url("amqp://u:100%@h//").password, "100%");
}

TEST(AmqpUrl, VirtualHostIsThePathAfterTheFirstSlash) {
  EXPECT_EQ(parse_url("amqp://u:p@h:5672//").vhost, "/");
  EXPECT_EQ(parse_url("amqp://u:p@h:5672/%2F").vhost, "/");
  EXPECT_EQ(parse_url("amqp://u:p@h:5672/%2Fprod").vhost, "/prod");
  EXPECT_EQ(parse_url("amqp://u:p@h:5672//prod").vhost, "/prod");
  EXPECT_EQ(parse_url("amqp://u:p@h:5672/a/b").vhost, "a/b");
  EXPECT_EQ(parse_url("amqp://u:p@h:5672/kb%20one").vhost, "kb one");
  // kombu turns an empty virtual host into its default "/".
  EXPECT_EQ(parse_url("amqp://u:p@h:5672/").vhost, "/");
  EXPECT_EQ(parse_url("amqp://u:p@h:5672").vhost, "/");
  // Query and fragment are not part of it.
  EXPECT_EQ(parse_url("amqp://u:p@h:5672/vh?heartbeat=10#top").vhost, "vh");
  EXPECT_EQ(parse_url("amqp://u:p@h:5672?heartbeat=10").vhost, "/");
}

TEST(AmqpUrl, DefaultsForMissingParts) {
  EXPECT_EQ(parse_url("amqp://u:p@h//").port, 5672);
  EXPECT_EQ(parse_url("amqp://u:p@h:/x").port, 5672);
  EXPECT_EQ(parse_url("amqp://u:p@h:0/x").port, 5672);
  EXPECT_EQ(parse_url("amqp://u:p@h:00080/x").port, 80);
  EXPECT_EQ(parse_url("amqp://h//"), (Url{"h", 5672, "guest", "guest", "/"}));
  // The password-less service form logs in with the default password.
  EXPECT_EQ(parse_url("amqp://bob@h:5672//"), (Url{"h", 5672, "bob", "guest", "/"}));
  EXPECT_EQ(parse_url("amqp://:@h//").user, "guest");
  EXPECT_EQ(parse_url("amqp://u:p@:5672//").host, "127.0.0.1");
  EXPECT_EQ(parse_url("amqp://u:p@LocalHost:5672//").host, "127.0.0.1");
  EXPECT_EQ(parse_url("amqp://").host, "127.0.0.1");
}

TEST(AmqpUrl, HostForms) {
  EXPECT_EQ(parse_url("amqp://u:p@MQ.Example.org:1//").host, "mq.example.org");
  EXPECT_EQ(parse_url("amqp://u:p@[::1]:5673//"), (Url{"::1", 5673, "u", "p", "/"}));
  EXPECT_EQ(parse_url("amqp://u:p@[fe80::1]//").port, 5672);
  EXPECT_EQ(parse_url("AMQP://u:p@h//").host, "h");
  EXPECT_EQ(parse_url("  amqp://u:p@h:5672//\n").vhost, "/");
}

TEST(AmqpUrl, RejectsMalformedUrls) {
  for (const char* bad : {"http://u:p@h:5672//", "amqps://u:p@h:5671//", "u:p@h:5672//", "amqp:/h",
                          "amqp://u:p@h:99999//", "amqp://u:p@h:65536//", "amqp://u:p@h:12a//",
                          "amqp://u:p@h:-1//", "amqp://u:p@[::1:5672//", "amqp://u:p@::1]:5672//",
                          "amqp://u:%00@h//", "amqp://u:p@h/v%00h"}) {
    EXPECT_THROW(parse_url(bad), InvalidArgument) << bad;
  }
}

TEST(AmqpUrl, CredentialsQuotedWithoutSafeCharactersSurviveTheRoundTrip) {
  for (const std::string secret : {"a b@c", "p/w:d%?#", "pässwörd", "~_.-", "@@::"}) {
    const std::string url =
        "amqp://" + quote(secret, "") + ":" + quote(secret, "") + "@127.0.0.1:5672//";
    const Url parsed = parse_url(url);
    EXPECT_EQ(parsed.user, secret) << url;
    EXPECT_EQ(parsed.password, secret) << url;
    EXPECT_EQ(parsed.host, "127.0.0.1") << url;
    EXPECT_EQ(parsed.vhost, "/") << url;
  }
}
