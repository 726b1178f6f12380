// The service addresses the core takes apart: AMQP broker URLs, OpenSearch host addresses, the
// vector database's URL, the transport's origins, and the percent-encoding they share. Each line
// of the input goes to every parser as it is (a parser fails only with InvalidArgument, and what
// it returns is well formed); then the same bytes, split into parts, are put together into
// addresses whose parse must give those parts back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <string>
#include <string_view>

#include "core/amqp/url.h"
#include "core/common/errors.h"
#include "core/common/url.h"
#include "core/http/url.h"
#include "core/search/opensearch_client.h"
#include "core/vexlo/vexlo_client.h"
#include "fuzz_support.h"

namespace core = mosswork::core;
using mosswork::fuzz::require;

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

template <typename Parse>
void only_invalid_argument(Parse&& parse, std::string_view text) {
  try {
    parse();
  } catch (const core::InvalidArgument&) {
  } catch (const std::exception& e) {
    require(false, "a bad address is InvalidArgument", std::string(text) + ": " + e.what());
  }
}

void check_quote(std::string_view text) {
  for (std::string_view safe : {std::string_view(), std::string_view("/")}) {
    const std::string quoted = core::quote(text, safe);
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      const char c = quoted[i];
      if (c == '%') {
        auto upper_hex = [](char h) { return (h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'); };
        require(i + 2 < quoted.size() && upper_hex(quoted[i + 1]) && upper_hex(quoted[i + 2]),
                "escapes are %XX in upper case", quoted);
        i += 2;
      } else {
        require(unreserved(c) || safe.find(c) != std::string_view::npos,
                "only unreserved and safe characters stay", quoted);
      }
    }
    require(core::unquote(quoted) == text, "unquote undoes quote", quoted);
  }
}

void check_raw_line(std::string_view line) {
  check_quote(line);
  only_invalid_argument(
      [&] {
        const core::amqp::Url url = core::amqp::parse_url(line);
        require(!url.host.empty() && url.port != 0 && !url.user.empty() && !url.password.empty() &&
                    !url.vhost.empty(),
                "an AMQP URL has every part, defaults filled in", line);
      },
      line);
  only_invalid_argument(
      [&] {
        const core::search::OpenSearchAddress a = core::search::parse_opensearch_address(line);
        require(!a.host.host.empty() && a.host.port > 0 && a.host.port <= 65535,
                "an OpenSearch address has a host and a port", line);
      },
      line);
  only_invalid_argument(
      [&] {
        core::vexlo::VexloOptions options;
        options.url = std::string(line);
        const std::string base = core::vexlo::vexlo_base_url(options);
        require(base.starts_with("http://") || base.starts_with("https://"),
                "a vector-database base URL is http or https", base);
      },
      line);
  const std::string origin = core::http::origin_of(line);
  require(
      origin.size() <= line.size() && lower(std::string(line.substr(0, origin.size()))) == origin,
      "an origin is the URL's head, lower-cased", line);
}

// "amqp://user:password@host:port/vhost" from percent-encoded parts reads back as the parts.
void check_amqp_round_trip(FuzzedDataProvider& in) {
  const std::string user = in.ConsumeRandomLengthString(24);
  const std::string password = in.ConsumeRandomLengthString(24);
  const std::string host = in.ConsumeRandomLengthString(24);
  const std::string vhost = in.ConsumeRandomLengthString(24);
  const unsigned port = in.ConsumeIntegralInRange(0, 65535);
  const std::string url = "amqp://" + core::quote(user, "") + ":" + core::quote(password, "") +
                          "@" + core::quote(host, "") + ":" + std::to_string(port) + "/" +
                          core::quote(vhost, "");
  const bool has_nul = (user + password + host + vhost).find('\0') != std::string::npos;
  core::amqp::Url parsed;
  try {
    parsed = core::amqp::parse_url(url);
  } catch (const core::InvalidArgument&) {
    return require(has_nul, "only a NUL byte makes an encoded URL invalid", url);
  }
  require(!has_nul, "a NUL byte is refused", url);
  std::string expected_host = lower(host);
  if (expected_host.empty() || expected_host == "localhost") expected_host = "127.0.0.1";
  require(parsed.user == (user.empty() ? "guest" : user), "the user reads back", url);
  require(parsed.password == (password.empty() ? "guest" : password), "the password reads back",
          url);
  require(parsed.host == expected_host, "the host reads back", url);
  require(parsed.port == (port == 0 ? core::amqp::kDefaultPort : port), "the port reads back", url);
  require(parsed.vhost == (vhost.empty() ? "/" : vhost), "the virtual host reads back", url);
}

// Bytes of text without any of the excluded characters.
std::string without(std::string text, std::string_view excluded) {
  std::string out;
  for (char c : text) {
    if (excluded.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

// "scheme://user:password@host:port/prefix" reads back as its parts (taken as written).
void check_opensearch_round_trip(FuzzedDataProvider& in) {
  static constexpr const char* kSchemes[] = {"", "http", "https", "HTTPS"};
  const std::string scheme = kSchemes[in.ConsumeIntegralInRange(0, 3)];
  const bool with_auth = in.ConsumeBool();
  // A user name holds no ":"; without a scheme nothing may look like one.
  const std::string user = without(in.ConsumeRandomLengthString(16), ":");
  const std::string password = in.ConsumeRandomLengthString(16);
  std::string host = without(in.ConsumeRandomLengthString(16), ":/@[]");
  if (host.empty()) host = "localhost";
  const int port = in.ConsumeIntegralInRange(0, 65535);
  // A prefix holds no "@": the credentials end at the last one.
  const std::string prefix =
      in.ConsumeBool() ? "/" + without(in.ConsumeRandomLengthString(16), "@") : "";
  std::string text = scheme.empty() ? "" : scheme + "://";
  if (with_auth) text += user + ":" + password + "@";
  text += host;
  if (port != 0) text += ":" + std::to_string(port);
  text += prefix;
  // Without a scheme nothing may look like one.
  if (scheme.empty() && (text.find("://") != std::string::npos || text.starts_with("//"))) return;

  core::search::OpenSearchAddress a;
  try {
    a = core::search::parse_opensearch_address(text);
  } catch (const core::InvalidArgument& e) {
    return require(false, "a well-formed address parses", text + ": " + e.what());
  }
  require(a.host.scheme == (scheme.empty() ? std::nullopt : std::optional(lower(scheme))),
          "the scheme reads back", text);
  require(a.auth.has_value() == with_auth &&
              (!with_auth || (a.auth->user == user && a.auth->password == password)),
          "the credentials read back as written", text);
  require(a.host.host == host, "the host reads back", text);
  const int default_port = lower(scheme) == "https" ? 443 : 9200;
  require(a.host.port == (port == 0 ? default_port : port), "the port reads back", text);
  std::string expected_prefix = prefix;
  while (expected_prefix.size() > 1 && expected_prefix.back() == '/') expected_prefix.pop_back();
  if (expected_prefix == "/") expected_prefix.clear();
  require(a.host.url_prefix == expected_prefix, "the prefix reads back", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0, lines = 0; at <= text.size() && lines < 64; ++lines) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    check_raw_line(text.substr(at, end - at));
    at = end + 1;
  }
  FuzzedDataProvider in(data, size);
  check_amqp_round_trip(in);
  check_opensearch_round_trip(in);
  return 0;
}
