#include "report/ws_url.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/quote.h"
#include "platform/url.h"

namespace orvel {
namespace {

constexpr std::string_view kReportPath = "/api/clients/report";
constexpr std::string_view kUploadPath = "/api/clients/uploadBasicInfo";

void ReplaceFirst(std::string* s, std::string_view from, std::string_view to) {
  if (const size_t at = s->find(from); at != std::string::npos) s->replace(at, from.size(), to);
}

bool Fail(std::string_view reason, std::string* err) {
  if (err != nullptr) *err = reason;
  return false;
}

}  // namespace

std::string GenerateWSURL(std::string_view server, std::string_view token) {
  ParsedURL u;
  if (!ParseURL(server, &u, nullptr)) {
    std::string url(server);
    ReplaceFirst(&url, "https", "wss");
    ReplaceFirst(&url, "http", "ws");
    url += kReportPath;
    url += "?token=";
    url += token;
    return url;
  }

  QueryValues query = ParseQuery(u.raw_query);
  query["token"] = {std::string(token)};

  std::string url = u.scheme == "https" ? "wss" : "ws";
  if (u.has_authority) {
    url += "://";
    if (u.has_user_info) url += u.user_info + "@";
    url += u.host;
    url += kReportPath;
  } else if (!u.opaque.empty()) {
    // "localhost:8080" reads as the scheme localhost: its text stays, and
    // there is no path to replace.
    url += ":" + u.opaque;
  } else if (!u.scheme.empty() && u.path.starts_with('/')) {
    url += ":";
    url += kReportPath;
  } else {
    url += "://";
    url += kReportPath;
  }
  url += "?" + EncodeQuery(query);
  if (u.has_fragment) url += "#" + u.fragment;
  return url;
}

std::optional<std::string> OriginHeader(std::string_view server) {
  ParsedURL u;
  if (!ParseURL(server, &u, nullptr)) return std::nullopt;
  return u.scheme + "://" + u.host;
}

bool WsEndpointFromURL(std::string_view url, WsEndpointParts* out, std::string* err) {
  ParsedURL u;
  if (!ParseURL(url, &u, err)) return false;
  if (u.scheme != "ws" && u.scheme != "wss") return Fail("malformed ws or wss URL", err);
  if (u.has_user_info) {
    return Fail("malformed ws or wss URL: user information is not allowed", err);
  }
  // An empty host would mean the local machine to the resolver, and an opaque
  // URL has no path to request: neither can be the report server.
  const std::string host = u.Hostname();
  if (host.empty()) return Fail("malformed ws or wss URL: missing host", err);

  WsEndpointParts parts;
  parts.tls = u.scheme == "wss";
  parts.host = host;
  parts.port = parts.tls ? 443 : 80;
  const std::string port = u.Port();
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return Fail("malformed ws or wss URL: invalid port \"" + port + "\"", err);
    }
    parts.port = static_cast<uint16_t>(value);
    parts.host_header = u.host;
  } else {
    // "host:" names no port; the Host header then names none either.
    parts.host_header = u.host.ends_with(':') ? u.host.substr(0, u.host.size() - 1) : u.host;
  }
  parts.request_target = u.EscapedPath();
  if (parts.request_target.empty()) parts.request_target = "/";
  if (!u.raw_query.empty()) parts.request_target += "?" + u.raw_query;
  *out = std::move(parts);
  return true;
}

std::string UploadURL(std::string_view server, std::string_view token) {
  while (server.ends_with('/')) server.remove_suffix(1);
  std::string url(server);
  url += kUploadPath;
  url += "?token=";
  url += QueryEscape(token);
  return url;
}

std::string MaskToken(std::string_view text, std::string_view token) {
  if (token.empty()) return std::string(text);
  const std::string quoted = QuoteString(token);
  std::vector<std::string> forms = {std::string(token), QueryEscape(token), PathEscape(token),
                                    quoted.substr(1, quoted.size() - 2)};
  // Longest first, so that a form that contains another is masked whole.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  // One pass over the text: the mask itself is never searched again.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const auto form = std::find_if(forms.begin(), forms.end(),
                                   [&](const std::string& f) { return rest.starts_with(f); });
    if (form != forms.end()) {
      out += kTokenMask;
      i += form->size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::string MaskSecrets(std::string_view text, std::string_view token) {
  return MaskUserInfoPasswords(MaskToken(text, token));
}

}  // namespace orvel
