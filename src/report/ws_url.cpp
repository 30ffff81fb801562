#include "report/ws_url.h"

#include <charconv>
#include <vector>

#include "platform/url.h"

namespace orvel {
namespace {

constexpr std::string_view kReportPath = "/api/clients/report";
constexpr std::string_view kUploadPath = "/api/clients/uploadBasicInfo";

void ReplaceFirst(std::string* s, std::string_view from, std::string_view to) {
  if (const size_t at = s->find(from); at != std::string::npos) s->replace(at, from.size(), to);
}

bool Fail(std::string_view reason, std::string* err) {
  *err = reason;
  return false;
}

}  // namespace

std::string GenerateWSURL(std::string_view server, std::string_view token) {
  ParsedURL u;
  std::string unparsable;  // the fallback below needs no reason
  if (!ParseURL(server, &u, &unparsable)) {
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
  std::string unparsable;  // no Origin header, for whatever reason
  if (!ParseURL(server, &u, &unparsable)) return std::nullopt;
  return u.scheme + "://" + u.host;
}

bool WsEndpointFromURL(std::string_view url, WsEndpoint* out, std::string* err) {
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

  WsEndpoint parts;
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

}  // namespace orvel
