/*
 * Reads and checks the WebSocket frames a client sends, and builds those a server sends. A caller
 * decodes the header first, then passes it to ClientFrameFault with whether a fragmented message
 * is open, which the caller must track itself. The close payload functions handle what is inside a
 * close frame, apart from the framing. No state is kept between calls.
 */
#include "fakes/ws_server_frames.h"

#include "platform/websocket_protocol.h"

namespace orvel::testing {
namespace {

// The high bit of the four-bit opcode marks control frames: 8 is close, 9 ping and 10 pong.
bool IsControl(uint8_t opcode) { return (opcode & 0x08) != 0; }

bool IsDefined(uint8_t opcode) {
  switch (opcode) {
    case ws::kContinuation:
    case ws::kText:
    case ws::kBinary:
    case ws::kClose:
    case ws::kPing:
    case ws::kPong:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool DecodeFrameHeader(std::string_view buf, ClientFrameHeader* out) {
  if (buf.size() < 2) return false;
  const auto b0 = static_cast<uint8_t>(buf[0]);
  const auto b1 = static_cast<uint8_t>(buf[1]);
  ClientFrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.rsv = (b0 >> 4) & 0x07;
  h.opcode = b0 & 0x0F;
  h.masked = (b1 & 0x80) != 0;
  const uint8_t len7 = b1 & 0x7F;
  // Lengths up to 125 stand in the second byte itself; 126 announces two more length bytes and 127
  // eight. With the mask a header takes at most 14 bytes.
  const size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  h.header_bytes = 2 + extra + (h.masked ? 4 : 0);
  // False means that more bytes are needed, not that the frame is bad; *out stays untouched until
  // the header is whole.
  if (buf.size() < h.header_bytes) return false;
  h.payload_length = len7;
  if (extra > 0) {
    h.payload_length = 0;
    for (size_t i = 0; i < extra; ++i) {
      // Most significant byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
      h.payload_length = (h.payload_length << 8) | static_cast<uint8_t>(buf[2 + i]);
    }
  }
  if (h.masked) {
    for (size_t i = 0; i < 4; ++i) h.mask[i] = static_cast<uint8_t>(buf[2 + extra + i]);
  }
  *out = h;
  return true;
}

std::string ClientFrameFault(const ClientFrameHeader& h, bool in_message) {
  if (h.rsv != 0) return "reserved bits set";
  if (!IsDefined(h.opcode)) return "unknown opcode";
  if (!h.masked) return "unmasked client frame";
  // The protocol requires the top bit of a 64-bit length to be zero.
  if (h.payload_length >> 63) return "invalid payload length";
  // Control frames may come between the fragments of a message, so in_message plays no part here.
  if (IsControl(h.opcode)) {
    if (!h.fin) return "fragmented control frame";
    if (h.payload_length > ws::kMaxControlPayload) return "control frame too long";
    return "";
  }
  if (h.opcode == ws::kContinuation && !in_message) return "continuation without a message";
  if (h.opcode != ws::kContinuation && in_message) return "new message inside a fragmented one";
  return "";
}

std::string EncodeServerFrame(uint8_t opcode, std::string_view payload) {
  // 0x80 is the FIN bit: each frame is a whole message. The mask bit stays clear, as servers must
  // not mask.
  std::string out(1, static_cast<char>(0x80 | opcode));
  const uint64_t len = payload.size();
  if (len <= 125) {
    out.push_back(static_cast<char>(len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((len >> shift) & 0xFF));
    }
  }
  out.append(payload);
  return out;
}

std::string ClosePayload(std::optional<uint16_t> code, std::string_view reason) {
  // The reason can only follow a code, so without one it is dropped.
  if (!code) return "";
  std::string out;
  out.push_back(static_cast<char>(*code >> 8));
  out.push_back(static_cast<char>(*code & 0xFF));
  out.append(reason);
  return out;
}

bool ParseClosePayload(std::string_view payload, std::optional<uint16_t>* code,
                       std::string* reason) {
  code->reset();
  reason->clear();
  // An empty payload is valid and leaves *code unset; a single byte cannot hold a code.
  if (payload.empty()) return true;
  if (payload.size() == 1) return false;
  // The casts keep a signed char from extending its sign: 0x03 0xE8 gives 1000.
  const auto c = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                       static_cast<uint8_t>(payload[1]));
  const std::string_view text = payload.substr(2);
  if (!ws::IsValidCloseCode(c) || !ws::IsValidUtf8(text)) return false;
  *code = c;
  *reason = std::string(text);
  return true;
}

}  // namespace orvel::testing
