/*
 * Follows the server option through the functions that derive URLs from it. One table of server
 * forms drives the main test: GenerateWSURL builds the report URL, OriginHeader reads the same
 * option, and WsEndpointFromURL takes the built URL apart or refuses it. The same table is run
 * again with an awkward token to check that masked log texts do not show it. Smaller tests cover
 * URLs given directly to WsEndpointFromURL and the upload URL, which is built by plain appending.
 */
#include "report/ws_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/secret_mask.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

}  // namespace

// Failures show the endpoint's fields.
void PrintTo(const WsEndpoint& e, std::ostream* os) {
  *os << "{tls " << e.tls << ", host \"" << e.host << "\", port " << e.port << ", host_header \""
      << e.host_header << "\", request_target \"" << e.request_target << "\"}";
}

namespace {

// One server form with what each step makes of it. Leaving out endpoint marks the row as one whose
// connection attempt must fail, and error then says why.
struct ServerCase {
  std::string server;
  std::string token;
  std::string url;
  // Goes with the option itself, not the built URL: nullopt means the option does not parse.
  std::optional<std::string> origin = std::nullopt;
  std::optional<WsEndpoint> endpoint = std::nullopt;  // nullopt: the attempt fails
  std::string error = {};                             // part of the failure text
};

// Building a URL and accepting it are separate steps, so a row can have a url and an origin and
// still fail. Port 70000 passes through GenerateWSURL unchanged and is refused only when the URL
// is taken apart. User information is likewise kept in the URL and then refused, while the origin
// leaves it out. Query keys come out sorted, so b=2&a=1 becomes a=1&b=2 with token after them, and
// existing token values are replaced by the one given.
const ServerCase kServerCases[] = {
    {.server = "https://10.0.0.5:8080/base?b=2&a=1#top",
     .token = "s3cr3t",
     .url = "wss://10.0.0.5:8080/api/clients/report?a=1&b=2&token=s3cr3t#top",
     .origin = "https://10.0.0.5:8080",
     .endpoint = WsEndpoint{true, "10.0.0.5", 8080, "10.0.0.5:8080",
                            "/api/clients/report?a=1&b=2&token=s3cr3t"}},
    {.server = "HTTPS://10.0.0.5",
     .token = "s3cr3t",
     .url = "wss://10.0.0.5/api/clients/report?token=s3cr3t",
     .origin = "https://10.0.0.5",
     .endpoint = WsEndpoint{true, "10.0.0.5", 443, "10.0.0.5", "/api/clients/report?token=s3cr3t"}},
    {.server = "wss://10.0.0.5",
     .token = "s3cr3t",
     .url = "ws://10.0.0.5/api/clients/report?token=s3cr3t",
     .origin = "wss://10.0.0.5",
     .endpoint = WsEndpoint{false, "10.0.0.5", 80, "10.0.0.5", "/api/clients/report?token=s3cr3t"}},
    {.server = "http://10.0.0.5:8080/",
     .token = "s3cr3t",
     .url = "ws://10.0.0.5:8080/api/clients/report?token=s3cr3t",
     .origin = "http://10.0.0.5:8080",
     .endpoint =
         WsEndpoint{false, "10.0.0.5", 8080, "10.0.0.5:8080", "/api/clients/report?token=s3cr3t"}},
    {.server = "Http://10.0.0.5/x/y?token=old&token=older&z=%7E+x",
     .token = "a b&c/d",
     .url = "ws://10.0.0.5/api/clients/report?token=a+b%26c%2Fd&z=~+x",
     .origin = "http://10.0.0.5",
     .endpoint = WsEndpoint{false, "10.0.0.5", 80, "10.0.0.5",
                            "/api/clients/report?token=a+b%26c%2Fd&z=~+x"}},
    {.server = "http://10.0.0.5",
     .token = "",
     .url = "ws://10.0.0.5/api/clients/report?token=",
     .origin = "http://10.0.0.5",
     .endpoint = WsEndpoint{false, "10.0.0.5", 80, "10.0.0.5", "/api/clients/report?token="}},
    {.server = "https://[::1]:8443/p",
     .token = "s3cr3t",
     .url = "wss://[::1]:8443/api/clients/report?token=s3cr3t",
     .origin = "https://[::1]:8443",
     .endpoint = WsEndpoint{true, "::1", 8443, "[::1]:8443", "/api/clients/report?token=s3cr3t"}},
    // "//" at the very start is an authority without a scheme.
    {.server = "//10.0.0.5:9000/x",
     .token = "s3cr3t",
     .url = "ws://10.0.0.5:9000/api/clients/report?token=s3cr3t",
     .origin = "://10.0.0.5:9000",
     .endpoint =
         WsEndpoint{false, "10.0.0.5", 9000, "10.0.0.5:9000", "/api/clients/report?token=s3cr3t"}},
    // A bare address is a path: it is dropped and no host is left.
    {.server = "10.0.0.5",
     .token = "s3cr3t",
     .url = "ws:///api/clients/report?token=s3cr3t",
     .origin = "://",
     .error = "malformed ws or wss URL: missing host"},
    {.server = "",
     .token = "s3cr3t",
     .url = "ws:///api/clients/report?token=s3cr3t",
     .origin = "://",
     .error = "malformed ws or wss URL: missing host"},
    {.server = "localhost:8080",
     .token = "s3cr3t",
     .url = "ws:8080?token=s3cr3t",
     .origin = "localhost://",
     .error = "malformed ws or wss URL: missing host"},
    {.server = "http:/base",
     .token = "s3cr3t",
     .url = "ws:/api/clients/report?token=s3cr3t",
     .origin = "http://",
     .error = "malformed ws or wss URL: missing host"},
    // Does not parse: the token goes in raw.
    {.server = "10.0.0.5:8080",
     .token = "a b",
     .url = "10.0.0.5:8080/api/clients/report?token=a b",
     .origin = std::nullopt,
     .error = R"(parse "10.0.0.5:8080/api/clients/report?token=a b": )"
              "first path segment in URL cannot contain colon"},
    {.server = "https://10.0.0.5:abc/http",
     .token = "s3cr3t",
     .url = "wss://10.0.0.5:abc/ws/api/clients/report?token=s3cr3t",
     .origin = std::nullopt,
     .error = R"(invalid port ":abc" after host)"},
    // Only the first "https", then only the first "http", is replaced.
    {.server = "ftp://h:x/https/http/http",
     .token = "s3cr3t",
     .url = "ftp://h:x/wss/ws/http/api/clients/report?token=s3cr3t",
     .origin = std::nullopt,
     .error = R"(invalid port ":x" after host)"},
    {.server = "https://user:pw@10.0.0.5:8443/x",
     .token = "s3cr3t",
     .url = "wss://user:pw@10.0.0.5:8443/api/clients/report?token=s3cr3t",
     .origin = "https://10.0.0.5:8443",
     .error = "malformed ws or wss URL: user information is not allowed"},
    {.server = "http://10.0.0.5:70000",
     .token = "s3cr3t",
     .url = "ws://10.0.0.5:70000/api/clients/report?token=s3cr3t",
     .origin = "http://10.0.0.5:70000",
     .error = R"(malformed ws or wss URL: invalid port "70000")"},
};

TEST(ReportChannelURLTest, ServerForms) {
  for (const ServerCase& c : kServerCases) {
    SCOPED_TRACE("server \"" + c.server + "\" token \"" + c.token + "\"");
    const std::string url = GenerateWSURL(c.server, c.token);
    EXPECT_EQ(url, c.url);
    EXPECT_EQ(OriginHeader(c.server), c.origin);

    // The endpoint is taken from the URL just built, not from the table, so the two steps are
    // tested as a chain.
    WsEndpoint parts;
    std::string err;
    const bool ok = WsEndpointFromURL(url, &parts, &err);
    if (c.endpoint) {
      // Stops the test on failure, because the fields would be meaningless and err holds the
      // reason.
      ASSERT_TRUE(ok) << err;
      EXPECT_EQ(parts, *c.endpoint);
    } else {
      EXPECT_FALSE(ok);
      // A substring is enough, since the parser puts the quoted URL in front of its reason.
      EXPECT_THAT(err, HasSubstr(c.error));
    }
  }
}

// The server has no path here, yet the report path is still inserted, and the fragment has to move
// behind the query.
TEST(ReportChannelURLTest, FragmentWithoutPathFollowsTheQuery) {
  EXPECT_EQ(GenerateWSURL("http://h#f", "t"), "ws://h/api/clients/report?token=t#f");
}

// The Host header and the connection data are derived separately. Port "0443" connects to 443 but
// stays 0443 in the header; "h:" uses port 80 and the header drops the colon. The zone in
// [fe80::1%25eth0] is decoded and loses its brackets for the host, but the header keeps the
// written form. A space in the path becomes %20, and the fragment is not requested.
TEST(WsEndpointTest, TakesURLsApart) {
  const struct {
    std::string url;
    WsEndpoint want;
  } cases[] = {
      {"ws://h", {false, "h", 80, "h", "/"}},
      {"WSS://H.example:0443", {true, "H.example", 443, "H.example:0443", "/"}},
      {"ws://h:/p", {false, "h", 80, "h", "/p"}},
      {"ws://h:65535/a b?q=1#frag", {false, "h", 65535, "h:65535", "/a%20b?q=1"}},
      {"wss://[fe80::1%25eth0]/", {true, "fe80::1%eth0", 443, "[fe80::1%25eth0]", "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    WsEndpoint parts;
    std::string err;
    ASSERT_TRUE(WsEndpointFromURL(c.url, &parts, &err)) << err;
    EXPECT_EQ(parts, c.want);
  }
}

// Two different checks refuse ports: 65536 is read and found above the limit, while the
// twenty-digit number already overflows during conversion. The bad escape %zz fails earlier, in
// the URL parser, so its text has the parser's form.
TEST(WsEndpointTest, RejectsWhatCannotBeAReportChannel) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://h/", "malformed ws or wss URL"},
      {"ftp:x", "malformed ws or wss URL"},
      {"ws://u@h/", "malformed ws or wss URL: user information is not allowed"},
      {"ws://:80/", "malformed ws or wss URL: missing host"},
      {"ws://h:65536/", R"(malformed ws or wss URL: invalid port "65536")"},
      {"ws://h:99999999999999999999/", R"(invalid port "99999999999999999999")"},
      {"ws://h/%zz", R"(parse "ws://h/%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    WsEndpoint parts;
    // Shows that the output is written only on success: a refused URL must leave the caller's
    // endpoint as it was.
    parts.host = "untouched";
    std::string err;
    EXPECT_FALSE(WsEndpointFromURL(c.url, &parts, &err));
    EXPECT_THAT(err, HasSubstr(c.error));
    EXPECT_EQ(parts.host, "untouched");
  }
}

// All trailing slashes go, but a base path such as /base stays, unlike in the report URL, where
// the path is replaced. The token is form-escaped, so a space becomes + and # becomes %23. An
// empty token still leaves "token=" at the end.
TEST(UploadURLTest, TrimsSlashesAndEscapesTheToken) {
  EXPECT_EQ(UploadURL("http://10.0.0.5:8080", "abc"),
            "http://10.0.0.5:8080/api/clients/uploadBasicInfo?token=abc");
  EXPECT_EQ(UploadURL("https://10.0.0.5/base//", "a b#c&d/e"),
            "https://10.0.0.5/base/api/clients/uploadBasicInfo?token=a+b%23c%26d%2Fe");
  EXPECT_EQ(UploadURL("http://10.0.0.5/", ""),
            "http://10.0.0.5/api/clients/uploadBasicInfo?token=");
}

// Whatever form the server option takes, neither the logged URL nor the
// failure text of the attempt shows the token.
TEST(MaskTokenTest, HidesTheTokenInEveryReportChannelLogText) {
  // The characters after Tk are spelled differently when raw, query-escaped or quoted in an error,
  // so masking has to recognise each form. Tk itself is the same in all of them and gives away any
  // that is missed.
  const std::string token = "Tk \"q\"&/\\#";
  for (const ServerCase& c : kServerCases) {
    SCOPED_TRACE(c.server);
    const std::string url = GenerateWSURL(c.server, token);
    WsEndpoint parts;
    std::string err;
    // The result is ignored on purpose: a row that succeeds leaves err empty, and the check below
    // holds for that as well.
    WsEndpointFromURL(url, &parts, &err);
    for (const std::string& text : {MaskToken(url, token), MaskToken(err, token)}) {
      EXPECT_THAT(text, Not(HasSubstr("Tk")));
    }
    // Every built URL carries the token, so the mask must appear; without this check, a URL that
    // had lost its token would pass.
    EXPECT_THAT(MaskToken(url, token), HasSubstr(kSecretMask));
  }
}

}  // namespace
}  // namespace orvel
