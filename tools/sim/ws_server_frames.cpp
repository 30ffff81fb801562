/*
 * Builds whole WebSocket frames as one string, header then payload, and converts close payloads
 * both ways, leaving header layout, masking and validity checks to the ws functions.
 */
#include "sim/ws_server_frames.h"

#include "net/websocket_protocol.h"

namespace orvel::sim {
std::string EncodeFrame(uint8_t first_byte, std::string_view payload, const uint8_t* mask) {
  uint8_t header[ws::kMaxHeaderBytes];
  const size_t n = ws::EncodeFrameHeader((first_byte & 0x80) != 0, first_byte & 0x0F,
                                         payload.size(), mask, header);
  // The encoder is given only FIN and the opcode, so this puts the reserved bits back: 0xC1
  // reaches it as FIN and opcode 1.
  header[0] = first_byte;
  std::string out(reinterpret_cast<const char*>(header), n);
  const size_t body = out.size();
  out.append(payload);
  if (mask != nullptr) {
    ws::ApplyMask(reinterpret_cast<uint8_t*>(out.data() + body), payload.size(), mask);
  }
  return out;
}

std::string EncodeServerFrame(uint8_t opcode, std::string_view payload) {
  return EncodeFrame(0x80 | opcode, payload);
}

std::string ClosePayload(std::optional<uint16_t> code, std::string_view reason) {
  // Without a code, the reason is dropped too.
  if (!code) return "";
  std::string out;
  out.push_back(static_cast<char>(*code >> 8));
  out.push_back(static_cast<char>(*code & 0xFF));
  out.append(reason);
  return out;
}

std::optional<CloseFields> ParseClosePayload(std::string_view payload) {
  if (payload.empty()) return CloseFields{};
  if (payload.size() == 1) return std::nullopt;
  // High byte first: 0x03 0xE8 gives 1000. Without the unsigned casts, 0xE8 could sign-extend and
  // overwrite the high byte.
  const auto c = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                       static_cast<uint8_t>(payload[1]));
  const std::string_view text = payload.substr(2);
  if (!ws::IsValidCloseCode(c) || !ws::IsValidUtf8(text)) return std::nullopt;
  return CloseFields{c, std::string(text)};
}

}  // namespace orvel::sim
