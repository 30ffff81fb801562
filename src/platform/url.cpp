/*
 * Cuts a URL text into parts from the outside in: fragment, scheme, query, then authority and
 * path. Host, user information, path and fragment are checked but stored still escaped, while the
 * query and opaque text are kept without an escape check. The accessors of ParsedURL split and
 * decode the stored text on demand, so Hostname and Port expect a host that has passed the checks.
 * The form functions stand apart from the parser: ParseQuery decodes what EncodeQuery writes, and
 * takes a raw_query as it is.
 */
#include "platform/url.h"

#include <optional>

#include "platform/ascii.h"
#include "platform/quote.h"

namespace orvel {
namespace {

bool IsControl(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20, so UTF-8
  // text would be refused without this cast.
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}
bool IsUnreserved(char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
// "/" is left out on purpose of the set: PathEscape must escape it, and EscapedPath lets it
// through with a test of its own.
bool IsPathSegmentChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@'; }

// The byte is unsigned so that both table indexes stay within 0 to 15. For 0xC3 they are 12 and 3,
// giving "%C3".
void AppendEscaped(unsigned char b, std::string* out) {
  out->push_back('%');
  out->push_back(kUpperHexDigits[b >> 4]);
  out->push_back(kUpperHexDigits[b & 0x0f]);
}

// True when s[i] is "%" followed by two hex digits.
bool IsEscapeAt(std::string_view s, size_t i) {
  // The length test comes first and keeps the reads in bounds: for "%4" at i = 0, 2 < 2 is false
  // and no digit is read.
  return i + 2 < s.size() && s[i] == '%' && IsAsciiHexDigit(s[i + 1]) && IsAsciiHexDigit(s[i + 2]);
}

// substr stops at the end of the text, so an escape cut short is quoted as far as it goes, e.g.
// "%4".
std::string InvalidEscape(std::string_view s, size_t i) {
  return "invalid URL escape " + QuoteString(s.substr(i, 3));
}

// Checks that every "%" in `s` starts a valid escape.
bool CheckEscapes(std::string_view s, std::string* reason) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && !IsEscapeAt(s, i)) {
      *reason = InvalidEscape(s, i);
      return false;
    }
  }
  return true;
}

// Decodes escapes that CheckEscapes (or a host check) has already accepted.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Output is never scanned again, so one call removes one level of escaping: "%2541" becomes
    // "%41", not "A".
    if (IsEscapeAt(s, i)) {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Decodes one form component; nothing on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Unlike Unescape, this takes text nobody has checked, so a bad escape gives up the whole
      // component instead of being copied.
      if (!IsEscapeAt(s, i)) return std::nullopt;
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string InvalidHostChar(char c) {
  return "invalid character " + QuoteString(std::string_view(&c, 1)) + " in host name";
}

// "" or ":" followed by digits only.
bool IsOptionalPort(std::string_view s) {
  if (s.empty()) return true;
  // A ":" with nothing after it passes, since the loop then has no characters to look at. The
  // number's range is not examined.
  if (s[0] != ':') return false;
  for (char c : s.substr(1)) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// Length of the scheme at the start of `s` (the ":" not counted), 0 when the
// text has none. A ":" at the very start is an error.
bool SchemeLength(std::string_view s, size_t* len, std::string* reason) {
  *len = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsAsciiAlpha(c)) continue;
    if (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *reason = "missing protocol scheme";
        return false;
      }
      *len = i;
    }
    // Reached at the first ":" with the length set ("localhost:8080" gives 9), or at a character
    // no scheme may hold, with the length still 0, as at the "/" of "a/b:c".
    return true;
  }
  return true;
}

// A registered name or IPv4 address. Escapes may only stand for non-ASCII
// bytes: an escaped ASCII byte (say %00 or %2F) would resolve as a different
// name than the one shown.
bool CheckRegName(std::string_view name, std::string* reason) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // A first hex digit of 8 or more means a byte of at least 0x80, so "%C3" passes and "%2F"
      // does not. IsEscapeAt must come first, as it proves that the digit exists.
      if (!IsEscapeAt(name, i) || HexDigitValue(name[i + 1]) < 8) {
        *reason = InvalidEscape(name, i);
        return false;
      }
      i += 2;
    } else if (!(IsUnreserved(c) || IsSubDelim(c) || static_cast<unsigned char>(c) >= 0x80)) {
      *reason = InvalidHostChar(c);
      return false;
    }
  }
  return true;
}

// The text between "[" and "]": an IPv6 address, optionally followed by
// "%25" and a zone of unreserved characters.
bool CheckIPv6Literal(std::string_view literal, std::string* reason) {
  std::string_view address = literal;
  std::string_view zone;
  bool has_zone = false;
  // For "fe80::1%25eth0" the "%" is at 7, leaving the address "fe80::1" and the zone "eth0". A
  // further "%" in the zone is refused below as not unreserved.
  if (const size_t pct = literal.find('%'); pct != std::string_view::npos) {
    if (literal.substr(pct, 3) != "%25") {
      *reason = InvalidEscape(literal, pct);
      return false;
    }
    address = literal.substr(0, pct);
    zone = literal.substr(pct + 3);
    has_zone = true;
  }
  bool has_colon = false;
  for (char c : address) {
    if (c == ':') {
      has_colon = true;
    } else if (!IsAsciiHexDigit(c) && c != '.') {
      *reason = InvalidHostChar(c);
      return false;
    }
  }
  if (!has_colon) {
    *reason = "invalid IPv6 address " + QuoteString(literal) + " in host";
    return false;
  }
  if (has_zone && zone.empty()) {
    *reason = "empty IPv6 zone in host";
    return false;
  }
  for (char c : zone) {
    if (!IsUnreserved(c)) {
      *reason = InvalidHostChar(c);
      return false;
    }
  }
  return true;
}

bool CheckHost(std::string_view host, std::string* reason) {
  std::string_view colon_port;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) {
      *reason = "missing ']' in host";
      return false;
    }
    if (!CheckIPv6Literal(host.substr(1, close - 1), reason)) return false;
    // Whatever follows the bracket must be a port, so "[::1]x" fails below with "x" as the invalid
    // port.
    colon_port = host.substr(close + 1);
  } else {
    std::string_view name = host;
    // The last colon starts the port. In "a:b:80" the name is then "a:b", which CheckRegName
    // refuses for its colon.
    if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      colon_port = host.substr(colon);
      name = host.substr(0, colon);
    }
    // The name is checked only when the port is good, so with both bad the error reported is the
    // one for the port.
    if (IsOptionalPort(colon_port) && !CheckRegName(name, reason)) return false;
  }
  if (!IsOptionalPort(colon_port)) {
    *reason = "invalid port " + QuoteString(colon_port) + " after host";
    return false;
  }
  return true;
}

// "%" passes the character loop and is judged afterwards by CheckEscapes. Raw bytes outside ASCII
// are refused here, though a host name may hold them.
bool CheckUserInfo(std::string_view info, std::string* reason) {
  for (char c : info) {
    if (!(IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%')) {
      *reason =
          "invalid character " + QuoteString(std::string_view(&c, 1)) + " in user information";
      return false;
    }
  }
  return CheckEscapes(info, reason);
}

// Splits a checked host into its name (brackets removed) and port digits.
void SplitHostPort(std::string_view host, std::string_view* name, std::string_view* port) {
  *name = host;
  *port = {};
  // A colon inside brackets belongs to the address: in "[::1]" the last one is at 2, before the
  // "]" at 4, so there is no port; in "[::1]:8443" it is at 5. The results are views into host and
  // last only as long as its text.
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (host[0] != '[' || colon > host.rfind(']')) &&
      IsOptionalPort(host.substr(colon))) {
    *name = host.substr(0, colon);
    *port = host.substr(colon + 1);
  }
  if (name->size() >= 2 && name->front() == '[' && name->back() == ']') {
    *name = name->substr(1, name->size() - 2);
  }
}

// May leave *u partly filled when it fails, so ParseURL hands it a scratch object. The cuts below
// depend on their order.
bool ParseParts(std::string_view text, ParsedURL* u, std::string* reason) {
  // Covers the whole text before any cut, and is the only check that the query and opaque text
  // get.
  for (char c : text) {
    if (IsControl(c)) {
      *reason = "invalid control character in URL";
      return false;
    }
  }
  std::string_view rest = text;
  // A fragment may hold "?", "/", ":" and "@", so it has to go before any of these is searched
  // for.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u->has_fragment = true;
    u->fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (!CheckEscapes(u->fragment, reason)) return false;
  }
  size_t scheme_len;
  if (!SchemeLength(rest, &scheme_len, reason)) return false;
  if (scheme_len > 0) {
    for (char c : rest.substr(0, scheme_len)) u->scheme.push_back(AsciiLower(c));
    rest = rest.substr(scheme_len + 1);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u->raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // With a scheme and no leading "/", the remainder is opaque, possibly empty as in "ws:".
    // Parsing ends here, so path and authority stay empty.
    if (!u->scheme.empty()) {
      u->opaque = rest;
      return true;
    }
    // Without this, "host:port" typed without a scheme would silently turn
    // into a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      *reason = "first path segment in URL cannot contain colon";
      return false;
    }
  }
  if (rest.starts_with("//")) {
    u->has_authority = true;
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Splitting at the last "@" puts any earlier one into the user information, where
    // CheckUserInfo refuses it, so it can't shift the host.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u->has_user_info = true;
      u->user_info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (!CheckUserInfo(u->user_info, reason)) return false;
    }
    if (!CheckHost(authority, reason)) return false;
    u->host = authority;
  }
  if (!CheckEscapes(rest, reason)) return false;
  u->path = rest;
  return true;
}

}  // namespace

// Decoding comes after the split, so a decoded byte is never taken for a delimiter.
// "[fe80::1%25eth0]" loses its brackets first and then becomes "fe80::1%eth0".
std::string ParsedURL::Hostname() const {
  std::string_view name, port;
  SplitHostPort(host, &name, &port);
  return Unescape(name);
}

std::string ParsedURL::Port() const {
  std::string_view name, port;
  SplitHostPort(host, &name, &port);
  return std::string(port);
}

std::string ParsedURL::EscapedPath() const {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // A "%" that starts no valid escape is itself escaped, so a path set to "/100%" gives
    // "/100%25", while "%2F" is copied as it stands.
    if (c == '/' || IsPathSegmentChar(c) || (c == '%' && IsEscapeAt(path, i))) {
      out.push_back(c);
    } else {
      AppendEscaped(static_cast<unsigned char>(c), &out);
    }
  }
  return out;
}

// Parses into a local and moves it out only on success, so after a failure *out is as the caller
// left it. *err is written only on failure.
bool ParseURL(std::string_view text, ParsedURL* out, std::string* err) {
  ParsedURL u;
  std::string reason;
  if (!ParseParts(text, &u, &reason)) {
    *err = "parse " + QuoteString(text) + ": " + reason;
    return false;
  }
  *out = std::move(u);
  return true;
}

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues values;
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A ";" discards everything up to the next "&", not just the text after it.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Without "=", the whole pair is the key and the value is empty, so "c" and "c=" read the
    // same.
    const size_t eq = pair.find('=');
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::optional<std::string> key = QueryUnescape(pair.substr(0, eq));
    std::optional<std::string> value = QueryUnescape(raw_value);
    if (!key || !value) continue;
    // Keys are created only together with a value, so no key in the result has an empty list.
    values[*std::move(key)].push_back(*std::move(value));
  }
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string escaped_key = QueryEscape(key);
    for (const std::string& value : list) {
      // Testing out is enough to place separators: each pair writes at least its "=", even with an
      // empty key and value. A key with an empty list writes nothing.
      if (!out.empty()) out.push_back('&');
      out += escaped_key;
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

// "+" itself becomes "%2B", which keeps it apart from an escaped space when QueryUnescape reads
// the text back.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(static_cast<unsigned char>(c), &out);
    }
  }
  return out;
}

// "%" is escaped as well, so this takes raw text and must run once: "a%20" becomes "a%2520".
// EscapedPath, by contrast, keeps existing escapes.
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsPathSegmentChar(c)) {
      out.push_back(c);
    } else {
      AppendEscaped(static_cast<unsigned char>(c), &out);
    }
  }
  return out;
}

std::string JoinHostPort(const std::string& host, uint16_t port) {
  // A colon is the only sign of IPv6 used here, so host must come without port or brackets, as
  // Hostname gives it; "[::1]" would get a second pair.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace orvel
