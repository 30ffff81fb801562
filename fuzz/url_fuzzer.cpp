// URL parsing and everything the agent derives from its server and token
// texts. The input is split at its first NUL or newline into the server
// option and the token. Besides not crashing: a parsed query survives being
// encoded and parsed again, and no masked text shows a token (raw or
// form-escaped) that contains no '*' (a '*' could join the mask itself).
// What a WebSocket request line and Host header carry holds no space or
// control byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/quote.h"
#include "platform/secret_mask.h"
#include "platform/url.h"
#include "report/ws_url.h"

namespace orvel {
namespace {

using fuzz::Check;

void CheckQueryRoundTrip(std::string_view raw_query) {
  const QueryValues values = ParseQuery(raw_query);
  Check(ParseQuery(EncodeQuery(values)) == values, "an encoded query parses back the same");
}

// What goes verbatim into the request line and Host header.
bool IsHeaderSafe(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  return true;
}

void CheckMasked(std::string_view text, std::string_view token) {
  const std::string masked = MaskSecrets(text, token);
  (void)MaskToken(text, token);
  (void)MaskUserInfoPasswords(text);
  if (token.empty() || token.find('*') != std::string_view::npos) return;
  Check(masked.find(token) == std::string::npos, "the masked text shows no raw token");
  Check(masked.find(QueryEscape(token)) == std::string::npos,
        "the masked text shows no form-escaped token");
}

}  // namespace
}  // namespace orvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find_first_of(std::string_view("\0\n", 2));
  const std::string_view server = input.substr(0, cut);
  const std::string_view token =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  ParsedURL parsed;
  std::string err;
  if (ParseURL(server, &parsed, &err)) {
    (void)parsed.Hostname();
    (void)parsed.Port();
    (void)parsed.EscapedPath();
    CheckQueryRoundTrip(parsed.raw_query);
  } else {
    Check(!err.empty(), "a parse failure has a reason");
    CheckMasked(err, token);
  }
  CheckQueryRoundTrip(input);
  (void)PathEscape(input);
  (void)QuoteString(input);

  const std::string ws_url = GenerateWSURL(server, token);
  CheckMasked(ws_url, token);
  (void)OriginHeader(server);
  WsEndpoint parts;
  std::string ws_err;
  if (WsEndpointFromURL(ws_url, &parts, &ws_err)) {
    Check(!parts.host.empty(), "an endpoint names a host");
    Check(parts.request_target.starts_with('/'), "a request target starts with '/'");
    Check(IsHeaderSafe(parts.request_target), "the request target has no space or control byte");
    Check(IsHeaderSafe(parts.host_header), "the Host header has no space or control byte");
  } else {
    CheckMasked(ws_err, token);
  }
  // The option itself may already be a ws URL.
  if (WsEndpointFromURL(server, &parts, &ws_err)) {
    Check(!parts.host.empty(), "an endpoint names a host");
    Check(IsHeaderSafe(parts.host_header), "the Host header has no space or control byte");
  }
  CheckMasked(UploadURL(server, token), token);
  CheckMasked(input, token);
  return 0;
}
