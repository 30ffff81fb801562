/*
 * Parses the head of an HTTP/1.x request and answers questions about it. A caller passes the
 * growing buffer to ParseRequestHead until the result is no longer kIncomplete; *head_bytes then
 * tells where the body starts and DeclaredBodyLength how long it is. Headers stay in order of
 * arrival with duplicates kept, and names are compared without regard to case. The path and query
 * are stored undecoded, and QueryParam decodes as it searches.
 */
#include "sim/request_head.h"

#include <algorithm>
#include <charconv>

#include "platform/ascii.h"

namespace orvel::sim {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// RFC 9110 token characters, for header names and the method.
bool IsTokenChar(char c) {
  if (IsAsciiAlpha(c) || IsAsciiDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Turns '+' into a space and %XX into one byte; an escape that is cut short or not hexadecimal
// fails the whole text.
std::optional<std::string> FormDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" fails as 0 + 2 >= 2, while "%41" passes and
      // gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = HexDigitValue(in[i + 1]);
      const int lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool ParseRequestLine(std::string_view line, RequestHead* out, std::string* err) {
  const size_t sp1 = line.find(' ');
  // A missing first space is carried over as npos, so one test below covers both; npos + 1 would
  // wrap to 0 and search from the start. Exactly two spaces are allowed.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    *err = "malformed request line";
    return false;
  }
  out->method = std::string(line.substr(0, sp1));
  out->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  out->version = std::string(line.substr(sp2 + 1));
  if (!IsToken(out->method)) {
    *err = "malformed method";
    return false;
  }
  // This also refuses the "*" and full-URL forms of a target.
  if (out->target.empty() || out->target.front() != '/') {
    *err = "request target is not an absolute path";
    return false;
  }
  if (out->version != "HTTP/1.1" && out->version != "HTTP/1.0") {
    *err = "unsupported protocol version";
    return false;
  }
  const size_t q = out->target.find('?');
  // Without a '?' substr takes the whole target. "/a?b=1" gives the path "/a" and the query "b=1".
  out->path = out->target.substr(0, q);
  out->query = q == std::string::npos ? "" : out->target.substr(q + 1);
  return true;
}

}  // namespace

std::optional<std::string> RequestHead::Header(std::string_view name) const {
  // The first of several headers with this name wins.
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

bool RequestHead::HeaderHasToken(std::string_view name, std::string_view token) const {
  // Looks through each header of that name, so a list split over several lines counts as one.
  return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
    return EqualsIgnoreAsciiCase(header.first, name) && ListHoldsToken(header.second, token);
  });
}

HeadStatus ParseRequestHead(std::string_view buf, RequestHead* out, size_t* head_bytes,
                            std::string* err) {
  const size_t end = buf.find("\r\n\r\n");
  // *out is still untouched here, and a malformed start is not reported until the blank line has
  // come. No size limit is applied, so bounding the buffer is up to the caller.
  if (end == std::string_view::npos) return HeadStatus::kIncomplete;
  *out = RequestHead();
  // Keeps the line end of the last line but not the blank line, so each find below succeeds and
  // the loop ends on an empty rest. For "GET / HTTP/1.1" alone, end is 14 and rest has 16 bytes,
  // all taken by the request line.
  std::string_view rest = buf.substr(0, end + kLineEnd.size());
  size_t eol = rest.find(kLineEnd);
  if (!ParseRequestLine(rest.substr(0, eol), out, err)) return HeadStatus::kBad;
  rest.remove_prefix(eol + kLineEnd.size());
  while (!rest.empty()) {
    eol = rest.find(kLineEnd);
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + kLineEnd.size());
    const size_t colon = line.find(':');
    // Folded continuation lines are obsolete (RFC 9110) and refused, as is a
    // name with spaces before the colon.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      *err = "malformed header line";
      return HeadStatus::kBad;
    }
    out->headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(TrimSpacesAndTabs(line.substr(colon + 1))));
  }
  *head_bytes = end + 2 * kLineEnd.size();
  return HeadStatus::kOk;
}

std::optional<size_t> DeclaredBodyLength(const RequestHead& head) {
  // Transfer codings are not decoded, so any such header means no usable length, even beside a
  // Content-Length.
  if (head.Header("Transfer-Encoding")) return std::nullopt;
  std::optional<size_t> length;
  for (const auto& [key, value] : head.headers) {
    if (!EqualsIgnoreAsciiCase(key, "Content-Length")) continue;
    size_t n = 0;
    const char* first = value.data();
    const char* last = value.data() + value.size();
    if (value.empty() || !IsAsciiDigit(value[0])) return std::nullopt;
    const auto [ptr, ec] = std::from_chars(first, last, n);
    // Stopping before the end refuses "5x" and "5, 5"; a number too large for size_t sets ec.
    if (ec != std::errc() || ptr != last) return std::nullopt;
    // Repeats that agree are accepted; differing ones would leave the end of the body unclear.
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  // No Content-Length means no body, which differs from nullopt, a length that cannot be used.
  return length.value_or(0);
}

std::optional<std::string> QueryParam(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Moves on before the pair is examined, so that `continue` cannot loop on the same pair.
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const size_t eq = pair.find('=');
    // The key is decoded before comparing, so "a%62=1" answers for "ab"; a key that does not
    // decode matches nothing.
    if (FormDecode(pair.substr(0, eq)) != key) continue;
    if (eq == std::string_view::npos) return std::string();
    // A value that does not decode is passed over, and a later pair with the same key can still
    // answer.
    if (std::optional<std::string> value = FormDecode(pair.substr(eq + 1))) return value;
  }
  return std::nullopt;
}

// The views point at string literals and stay valid for the whole run.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace orvel::sim
