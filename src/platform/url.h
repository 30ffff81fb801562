// Takes URL texts apart in the generic syntax (scheme, "//" authority, path,
// "?" query, "#" fragment) and reads and writes form-encoded queries. Used to
// build the report-channel and upload URLs and to check a ws/wss URL before
// connecting. Pure functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// The parts of a URL text. Parts keep the text as written (percent escapes
// are validated, not decoded) so that a URL can be written back unchanged.
struct ParsedURL {
  std::string scheme;  // lower case; empty when the text has none
  // For "scheme:text" where text does not begin with "/" (e.g. the "8080" of
  // "localhost:8080"); path and authority are then empty.
  std::string opaque;
  std::string user_info;  // before "@", without it
  bool has_user_info = false;
  std::string host;  // with ":port" as written; IPv6 keeps its brackets
  std::string path;
  std::string raw_query;       // after "?", without it
  std::string fragment;        // after "#", without it
  bool has_authority = false;  // the text had "//" before the host
  bool has_fragment = false;

  // The host without port and brackets, escapes decoded: what to resolve.
  std::string Hostname() const;
  // The digits after the host's ":", or empty when there are none.
  std::string Port() const;
  // The path as it goes on a request line: bytes a path cannot hold are
  // percent-escaped, existing escapes kept.
  std::string EscapedPath() const;
};

// Parses `text`. False, with `parse "<text>": <reason>` in *err, when the
// text holds a control byte, a scheme-less first segment with ":", a port
// that is not all digits, a bad host or user information, or a malformed
// percent escape in host, user information, path or fragment. A text without
// a scheme is a path ("10.0.0.5" has the path "10.0.0.5" and no host).
bool ParseURL(std::string_view text, ParsedURL* out, std::string* err);

// Form values: keys in ascending byte order, each key's values in the order
// they came.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Decodes a form query: pairs split on "&", the key ending at the first "=",
// "+" read as a space, percent escapes decoded. An empty pair, a pair with
// ";" and a pair with a malformed escape are dropped.
QueryValues ParseQuery(std::string_view raw_query);

// "k=v" pairs in key order, each key's values in order, joined with "&",
// keys and values escaped with QueryEscape.
std::string EncodeQuery(const QueryValues& values);

// Form escaping: A-Z a-z 0-9 "-" "_" "." "~" unchanged, space as "+", every
// other byte as %XX with upper-case hex.
std::string QueryEscape(std::string_view s);

// Escapes `s` for use as one path segment: unreserved characters, sub-delims,
// ":" and "@" unchanged, every other byte (including "/") as %XX.
std::string PathEscape(std::string_view s);

// "host:port", with brackets around an IPv6 address: the authority of a URL,
// and how a dial names its peer in errors and late-answer keys.
std::string JoinHostPort(const std::string& host, uint16_t port);

}  // namespace orvel
