// Reads what a small HTTP/1.1 server needs from a request: the head (request
// line and header fields, through the empty line), the declared body length,
// and form-encoded query parameters; and the reason phrase for its answer.
// Used by the raw servers (the simulated monitoring server, which serves
// uploads and WebSocket upgrades on one port, and the fakes' WebSocket test
// server).
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::sim {

struct RequestHead {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target up to "?"
  std::string query;   // after the first "?", still encoded
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed

  // The first value of a header, the name compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
  // Whether any value of the header, read as a comma-separated list, holds
  // `token` (compared without regard to case), as for Connection: Upgrade.
  bool HeaderHasToken(std::string_view name, std::string_view token) const;
};

enum class HeadStatus {
  kIncomplete,  // no empty line yet: read more
  kOk,
  kBad,  // not an HTTP/1.x request head
};

// Parses the head at the start of `buf`; lines end in CR LF. On kOk,
// *head_bytes is the length of the head including the empty line. On kBad,
// *err says why.
HeadStatus ParseRequestHead(std::string_view buf, RequestHead* out, size_t* head_bytes,
                            std::string* err);

// The body length the head declares: 0 without Content-Length; nullopt when
// the value is not a plain decimal number, the header is given twice with
// different values, or the body is chunked (not supported here).
std::optional<size_t> DeclaredBodyLength(const RequestHead& head);

// The first value of `key` in a query decoded as form data ("+" is a space,
// percent escapes decoded); nullopt when the key is absent. A pair with a
// malformed escape is passed over.
std::optional<std::string> QueryParam(std::string_view query, std::string_view key);

// The reason phrase of the statuses the test servers answer with; "Status"
// for any other.
std::string_view ReasonPhrase(int status);

}  // namespace orvel::sim
