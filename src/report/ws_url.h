// The URLs and header values the agent derives from its `server` and `token`
// options: the report-channel URL, its Origin header, the pieces a WebSocket
// connect needs and the basic-information upload URL. Pure functions on
// values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/ws_endpoint.h"

namespace orvel {

// The report-channel URL. When `server` parses, its scheme becomes wss (for
// https) or ws, its path "/api/clients/report" and its query gains token=
// (replacing any token values, keys re-sorted); the rest keeps the option's
// form. When it does not parse, the first "https" becomes "wss", then the
// first "http" becomes "ws", and "/api/clients/report?token=" and the raw
// token are appended. Never fails.
std::string GenerateWSURL(std::string_view server, std::string_view token);

// "scheme://host[:port]" of the `server` option itself (lower-case scheme,
// host as written, no user information), or nullopt when it does not parse:
// then no Origin header is sent.
std::optional<std::string> OriginHeader(std::string_view server);

// Takes a report-channel URL apart. False, with the reason in *err, when it
// does not parse, its scheme is not ws or wss, it carries user information,
// it names no host (as "ws:8080?token=x" and "ws:///api/..." do) or its port
// is above 65535. The reason may quote the URL: mask it before logging.
bool WsEndpointFromURL(std::string_view url, WsEndpoint* out, std::string* err);

// The basic-information upload URL: `server` without trailing "/", then
// "/api/clients/uploadBasicInfo?token=" and the form-escaped token.
std::string UploadURL(std::string_view server, std::string_view token);

}  // namespace orvel
