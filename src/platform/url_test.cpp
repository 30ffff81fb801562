/*
 * Pins down the URL parser and the form codec through tables of inputs and exact results. Accepted
 * texts are compared part by part and refused ones by their full error message. The remaining
 * tests call the escaping, query and host functions directly, and one sends values through
 * EncodeQuery and back through ParseQuery. All of it is pure computation, so the tests share no
 * state and can run in any order.
 */
#include "platform/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// One text and all that parsing it must yield. The defaults let a case name just the parts it
// expects; those left out must come out empty or false, because the loop compares every member.
struct ParseCase {
  std::string text;
  std::string scheme = {}, opaque = {}, user_info = {}, host = {}, hostname = {}, port = {},
              path = {}, raw_query = {}, fragment = {};
  bool has_authority = false;
  bool has_user_info = false;
  bool has_fragment = false;
};

TEST(ParseURLTest, SplitsTheParts) {
  const ParseCase cases[] = {
      {.text = "https://10.0.0.5:8080/base?b=2&a=1#top",
       .scheme = "https",
       .host = "10.0.0.5:8080",
       .hostname = "10.0.0.5",
       .port = "8080",
       .path = "/base",
       .raw_query = "b=2&a=1",
       .fragment = "top",
       .has_authority = true,
       .has_fragment = true},
      {.text = "HTTPS://Example.COM",
       .scheme = "https",
       .host = "Example.COM",
       .hostname = "Example.COM",
       .has_authority = true},
      {.text = "10.0.0.5", .path = "10.0.0.5"},
      {.text = ""},
      {.text = "localhost:8080", .scheme = "localhost", .opaque = "8080"},
      {.text = "ws:8080?token=x", .scheme = "ws", .opaque = "8080", .raw_query = "token=x"},
      {.text = "http:/base", .scheme = "http", .path = "/base"},
      {.text = "//h:1/p",
       .host = "h:1",
       .hostname = "h",
       .port = "1",
       .path = "/p",
       .has_authority = true},
      {.text = "https://u:p%40w@h/",
       .scheme = "https",
       .user_info = "u:p%40w",
       .host = "h",
       .hostname = "h",
       .path = "/",
       .has_authority = true,
       .has_user_info = true},
      {.text = "ws://[::1]:8443/x",
       .scheme = "ws",
       .host = "[::1]:8443",
       .hostname = "::1",
       .port = "8443",
       .path = "/x",
       .has_authority = true},
      {.text = "ws://[fe80::1%25eth0]",
       .scheme = "ws",
       .host = "[fe80::1%25eth0]",
       .hostname = "fe80::1%eth0",
       .has_authority = true},
      // An empty port is no port.
      {.text = "ws://h:/",
       .scheme = "ws",
       .host = "h:",
       .hostname = "h",
       .path = "/",
       .has_authority = true},
      // Escapes stay as written; a non-ASCII escape in a host is decoded.
      {.text = "http://b%C3%BCcher.example/a%20b",
       .scheme = "http",
       .host = "b%C3%BCcher.example",
       .hostname = "b\xC3\xBC"
                   "cher.example",
       .path = "/a%20b",
       .has_authority = true},
      // A "/" after a scheme-less first segment keeps a later ":" in the path.
      {.text = "a/b:c", .path = "a/b:c"},
      // The fragment is cut first, so "?" inside it is no query.
      {.text = "http://h#f?x",
       .scheme = "http",
       .host = "h",
       .hostname = "h",
       .fragment = "f?x",
       .has_authority = true,
       .has_fragment = true},
      {.text = "http://h/#",
       .scheme = "http",
       .host = "h",
       .hostname = "h",
       .path = "/",
       .has_authority = true,
       .has_fragment = true},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedURL u;
    std::string err;
    // ASSERT ends the test at the first text that fails to parse, as its parts would mean nothing;
    // the EXPECT lines below let the other comparisons go on.
    ASSERT_TRUE(ParseURL(c.text, &u, &err)) << err;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.opaque, c.opaque);
    EXPECT_EQ(u.user_info, c.user_info);
    EXPECT_EQ(u.has_user_info, c.has_user_info);
    EXPECT_EQ(u.host, c.host);
    // hostname and port are computed from host, which is why a case lists all three: "[::1]:8443"
    // is stored whole but yields "::1" and "8443".
    EXPECT_EQ(u.Hostname(), c.hostname);
    EXPECT_EQ(u.Port(), c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.raw_query, c.raw_query);
    EXPECT_EQ(u.fragment, c.fragment);
    EXPECT_EQ(u.has_authority, c.has_authority);
    EXPECT_EQ(u.has_fragment, c.has_fragment);
  }
}

TEST(ParseURLTest, RejectsMalformedTexts) {
  // Inputs are ordinary literals and hold the real control bytes; expected errors are raw
  // literals, where "\n" is a backslash and an n. The pairs thus also fix how a message quotes its
  // text. Rewording a message or reordering the parser's checks can break cases here.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"10.0.0.5:8080", R"(parse "10.0.0.5:8080": first path segment in URL cannot contain colon)"},
      {"https://10.0.0.5:abc/http",
       R"(parse "https://10.0.0.5:abc/http": invalid port ":abc" after host)"},
      {":8080", R"(parse ":8080": missing protocol scheme)"},
      {"http://h/\n", R"(parse "http://h/\n": invalid control character in URL)"},
      {"http://h/?a=\x7f", R"(parse "http://h/?a=\x7f": invalid control character in URL)"},
      {"http://h#\x01", R"(parse "http://h#\x01": invalid control character in URL)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h%zz/", R"(parse "http://h%zz/": invalid URL escape "%zz")"},
      // An escaped ASCII byte in a host would resolve as another name.
      {"http://h%00.example/", R"(parse "http://h%00.example/": invalid URL escape "%00")"},
      {"http://h/#%g1", R"(parse "http://h/#%g1": invalid URL escape "%g1")"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://a:b:80/", R"(parse "http://a:b:80/": invalid character ":" in host name)"},
      {"http://u\"s@h/", R"(parse "http://u\"s@h/": invalid character "\"" in user information)"},
      {"http://u%2@h/", R"(parse "http://u%2@h/": invalid URL escape "%2")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedURL u;
    u.host = "untouched";
    std::string err;
    EXPECT_FALSE(ParseURL(c.text, &u, &err));
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(u.host, "untouched");
  }
}

TEST(ParseURLTest, QueryIsNotCheckedForEscapes) {
  // Form decoding drops bad pairs later; the URL itself stays usable.
  ParsedURL u;
  std::string err;
  // The same "%zz" in a path, host or fragment is an error in the cases above.
  ASSERT_TRUE(ParseURL("http://h/?a=%zz&b=1", &u, &err)) << err;
  EXPECT_EQ(u.raw_query, "a=%zz&b=1");
}

TEST(EscapedPathTest, EscapesWhatAPathCannotHold) {
  const struct {
    std::string path, escaped;
  } cases[] = {
      {"", ""},
      {"/api/clients/report", "/api/clients/report"},
      {"/a b", "/a%20b"},
      {"/a%2Fb", "/a%2Fb"},
      {"/x:y@z!$&'()*+,;=-._~", "/x:y@z!$&'()*+,;=-._~"},
      {"/\xC3\xBC\"<>", "/%C3%BC%22%3C%3E"},
  };
  for (const auto& c : cases) {
    // Setting path directly tests the method alone, without the checks of ParseURL. "%2F" must not
    // turn into "%252F", and the two bytes of a UTF-8 letter are escaped one by one.
    ParsedURL u;
    u.path = c.path;
    EXPECT_EQ(u.EscapedPath(), c.escaped) << c.path;
  }
}

TEST(ParseQueryTest, SortsKeysAndKeepsValueOrder) {
  // Keys are sorted by the map, but "b" keeps 2 before 1 because its values are appended as they
  // arrive. "c" and "d=" both give one empty value.
  const QueryValues v = ParseQuery("b=2&a=1&b=1&c&d=");
  EXPECT_THAT(v, ElementsAre(Pair("a", ElementsAre("1")), Pair("b", ElementsAre("2", "1")),
                             Pair("c", ElementsAre("")), Pair("d", ElementsAre(""))));
}

TEST(ParseQueryTest, DecodesPlusAndEscapes) {
  // "%2B" decodes to a plus that is not then read as a space. Only the first "=" splits, so
  // "%7E=x=y" gives "~" the value "x=y". Lower-case hex digits are accepted.
  const QueryValues v = ParseQuery("a+b=c+d%2Be&%7E=x=y&k=%e2%82%ac");
  EXPECT_THAT(v, ElementsAre(Pair("a b", ElementsAre("c d+e")), Pair("k", ElementsAre("\u20ac")),
                             Pair("~", ElementsAre("x=y"))));
}

TEST(ParseQueryTest, DropsEmptySemicolonAndMalformedPairs) {
  // "b=2;c=3" goes as a whole, "d" and "e" for a bad value, "%g0" for a bad key. The leading and
  // trailing "&" only produce empty pairs, which leaves "a" and "f".
  const QueryValues v = ParseQuery("&&a=1&b=2;c=3&d=%zz&%g0=1&e=%4&f=ok&");
  EXPECT_THAT(v, ElementsAre(Pair("a", ElementsAre("1")), Pair("f", ElementsAre("ok"))));
  EXPECT_TRUE(ParseQuery("").empty());
}

// std::string compares bytes as unsigned, so "B" (0x42) precedes "a" (0x61) and the key starting
// with 0xC3 comes last. The key "empty" has no values and leaves no trace in the output.
TEST(EncodeQueryTest, WritesKeysInByteOrderAndValuesInOrder) {
  QueryValues v;
  v["b"] = {"2", "1"};
  v["a"] = {"x y"};
  v["B"] = {"&/="};
  v["\xC3\xA9"] = {"~-._"};
  v["empty"] = {};
  EXPECT_EQ(EncodeQuery(v), "B=%26%2F%3D&a=x+y&b=2&b=1&%C3%A9=~-._");
  EXPECT_EQ(EncodeQuery({}), "");
}

// Holds for maps in which every key has a value, since a key with an empty list is not written.
// The values include bytes that are not valid UTF-8, as well as "+", "%", "&" and "#", which would
// be misread if left unescaped.
TEST(EncodeQueryTest, RoundTripsThroughParseQuery) {
  QueryValues v;
  v["k y"] = {"a+b", "100%", "\x01\xff"};
  v["t"] = {"a b&c/d#e"};
  EXPECT_EQ(ParseQuery(EncodeQuery(v)), v);
}

TEST(QueryEscapeTest, EscapesEverythingButUnreserved) {
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("a b&c/d+e%f#g?h=i"), "a+b%26c%2Fd%2Be%25f%23g%3Fh%3Di");
  // The explicit length of 3 is needed: the text starts with a zero byte, and a view made from the
  // bare literal would end there and be empty.
  EXPECT_EQ(QueryEscape(std::string_view("\x00\x7f\xff", 3)), "%00%7F%FF");
  EXPECT_EQ(QueryEscape(""), "");
}

// Two differences from QueryEscape show here: a space becomes "%20" instead of "+", and ":", "@"
// and "+" stay as they are.
TEST(PathEscapeTest, EscapesSlashAndSpace) {
  EXPECT_EQ(PathEscape("a/b c:d@e+f"), "a%2Fb%20c:d@e+f");
  EXPECT_EQ(PathEscape("?#%"), "%3F%23%25");
}

// An empty host contains no colon, so it takes the plain form and yields just ":80".
TEST(JoinHostPortTest, BracketsIpv6) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("", 80), ":80");
}

}  // namespace
}  // namespace orvel
