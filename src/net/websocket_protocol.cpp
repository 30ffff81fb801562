#include "net/websocket_protocol.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/utf8.h"

namespace orvel::ws {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kKeyBytes = 16;

struct Header {
  std::string_view name;
  std::string_view value;
};

// Whether any of the named headers, read as comma-separated token lists,
// holds `token`.
bool HasToken(const std::vector<Header>& headers, std::string_view name, std::string_view token) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) {
    return EqualsIgnoreAsciiCase(h.name, name) && ListHoldsToken(h.value, token);
  });
}

bool Present(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) {
    return EqualsIgnoreAsciiCase(h.name, name) && !h.value.empty();
  });
}

std::string_view CloseCodeName(uint16_t code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1014:
      return "bad gateway";
    case 1015:
      return "TLS handshake";
    default:
      return {};
  }
}

}  // namespace

std::string BuildUpgradeRequest(const WsEndpoint& endpoint, std::string_view user_agent,
                                const std::optional<std::string>& origin, std::string_view key) {
  std::string r;
  r.reserve(256 + endpoint.request_target.size());
  r.append("GET ").append(endpoint.request_target).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(endpoint.host_header).append("\r\n");
  r.append("User-Agent: ").append(user_agent).append("\r\n");
  r.append("Connection: Upgrade\r\n");
  if (origin) r.append("Origin: ").append(*origin).append("\r\n");
  r.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  r.append("Sec-WebSocket-Version: 13\r\n");
  r.append("Upgrade: websocket\r\n");
  r.append("\r\n");
  return r;
}

std::string NewHandshakeKey() {
  const std::string raw = RandomBytes(kKeyBytes);
  if (raw.empty()) return {};
  return Base64Encode(raw);
}

std::string AcceptKeyFor(std::string_view key) {
  std::string text(key);
  text.append(kAcceptGuid);
  return Base64Encode(Sha1(text));
}

int ResponseStatus(std::string_view header) {
  const size_t eol = header.find("\r\n");
  if (eol == std::string_view::npos) return 0;
  const std::string_view status_line = header.substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols"
  const size_t sp = status_line.find(' ');
  if (status_line.substr(0, 5) != "HTTP/" || sp == std::string_view::npos ||
      status_line.size() < sp + 4 ||
      !std::all_of(status_line.begin() + static_cast<ptrdiff_t>(sp) + 1,
                   status_line.begin() + static_cast<ptrdiff_t>(sp) + 4, IsAsciiDigit) ||
      (status_line.size() > sp + 4 && status_line[sp + 4] != ' ')) {
    return 0;
  }
  return (status_line[sp + 1] - '0') * 100 + (status_line[sp + 2] - '0') * 10 +
         (status_line[sp + 3] - '0');
}

bool CheckUpgradeResponse(std::string_view header, std::string_view key, std::string* err) {
  const auto bad = [err](std::string_view why) {
    *err = "websocket: bad handshake (";
    err->append(why).append(")");
    return false;
  };
  size_t eol = header.find("\r\n");
  const int status = ResponseStatus(header);
  if (status == 0) return bad("malformed response");
  if (status != 101) {
    char code[8];
    std::snprintf(code, sizeof code, "%03d", status);
    return bad(std::string("status ") + code);
  }

  std::vector<Header> headers;
  std::string_view rest = header.substr(eol + 2);
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("malformed response");
    headers.push_back({line.substr(0, colon), TrimSpacesAndTabs(line.substr(colon + 1))});
  }

  if (!HasToken(headers, "Upgrade", "websocket")) return bad("missing Upgrade: websocket");
  if (!HasToken(headers, "Connection", "upgrade")) return bad("missing Connection: upgrade");
  const std::string expected = AcceptKeyFor(key);
  int accepts = 0;
  bool accept_ok = false;
  for (const Header& h : headers) {
    if (!EqualsIgnoreAsciiCase(h.name, "Sec-WebSocket-Accept")) continue;
    ++accepts;
    accept_ok = h.value == expected;
  }
  if (accepts != 1 || !accept_ok) return bad("wrong Sec-WebSocket-Accept");
  // Nothing was offered, so nothing may be chosen.
  if (Present(headers, "Sec-WebSocket-Extensions")) return bad("unrequested extension");
  if (Present(headers, "Sec-WebSocket-Protocol")) return bad("unrequested subprotocol");
  return true;
}

size_t EncodeFrameHeader(bool fin, uint8_t opcode, uint64_t payload_len, const uint8_t* mask,
                         uint8_t out[kMaxHeaderBytes]) {
  size_t n = 0;
  out[n++] = static_cast<uint8_t>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
  const uint8_t mask_bit = mask != nullptr ? 0x80 : 0x00;
  if (payload_len <= 125) {
    out[n++] = static_cast<uint8_t>(mask_bit | payload_len);
  } else if (payload_len <= 0xFFFF) {
    out[n++] = mask_bit | 126;
    out[n++] = static_cast<uint8_t>(payload_len >> 8);
    out[n++] = static_cast<uint8_t>(payload_len);
  } else {
    out[n++] = mask_bit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[n++] = static_cast<uint8_t>(payload_len >> shift);
    }
  }
  if (mask != nullptr) {
    for (int i = 0; i < 4; ++i) out[n++] = mask[i];
  }
  return n;
}

std::optional<FrameHeader> DecodeFrameHeader(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b0 = static_cast<uint8_t>(bytes[0]);
  const auto b1 = static_cast<uint8_t>(bytes[1]);
  FrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.rsv = (b0 >> 4) & 0x07;
  h.opcode = b0 & 0x0F;
  h.masked = (b1 & 0x80) != 0;
  const uint8_t len7 = b1 & 0x7F;
  const size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  h.header_bytes = 2 + extra + (h.masked ? 4 : 0);
  if (bytes.size() < h.header_bytes) return std::nullopt;
  h.payload_length = len7;
  if (extra > 0) {
    h.payload_length = 0;
    for (size_t i = 0; i < extra; ++i) {
      h.payload_length = (h.payload_length << 8) | static_cast<uint8_t>(bytes[2 + i]);
    }
  }
  if (h.masked) {
    for (size_t i = 0; i < 4; ++i) h.mask[i] = static_cast<uint8_t>(bytes[2 + extra + i]);
  }
  return h;
}

std::string FrameFault(const FrameHeader& h, bool in_message, Sender sender) {
  if (h.payload_length >> 63) return "invalid payload length";
  if (h.rsv != 0) return "reserved bits set";
  if (h.opcode != kContinuation && h.opcode != kText && h.opcode != kBinary && h.opcode != kClose &&
      h.opcode != kPing && h.opcode != kPong) {
    return "unknown opcode " + std::to_string(h.opcode);
  }
  // Clients mask every frame and servers none.
  if (sender == Sender::kServer && h.masked) return "masked frame from server";
  if (sender == Sender::kClient && !h.masked) return "unmasked client frame";
  if ((h.opcode & 0x08) != 0) {
    if (h.payload_length > kMaxControlPayload) return "control frame too long";
    if (!h.fin) return "fragmented control frame";
    return "";
  }
  if (h.opcode == kContinuation && !in_message) return "continuation frame without a message";
  if (h.opcode != kContinuation && in_message) return "new message inside a fragmented message";
  return "";
}

void ApplyMask(uint8_t* data, size_t len, const uint8_t mask[4], size_t offset) {
  for (size_t i = 0; i < len; ++i) data[i] ^= mask[(offset + i) & 3];
}

bool IsValidCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

bool IsValidUtf8(std::string_view text) { return orvel::IsValidUtf8(text); }

std::string CloseErrorText(std::optional<uint16_t> code, std::string_view reason) {
  const uint16_t c = code.value_or(1005);
  std::string text = "websocket: close " + std::to_string(c);
  const std::string_view name = CloseCodeName(c);
  if (!name.empty()) text.append(" (").append(name).append(")");
  if (reason.empty()) return text;
  text.append(": ");
  // Log escapes every line anyway, but would write a newline as \n: these
  // lines have always shown the server's controls as \xHH, and keep that.
  for (const char ch : reason) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) {
      text.append("\\x");
      AppendHexByte(b, &text);
    } else {
      text.push_back(ch);
    }
  }
  return text;
}

}  // namespace orvel::ws
