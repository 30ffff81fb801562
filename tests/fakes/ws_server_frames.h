// The server's half of WebSocket framing (RFC 6455): decoding the header of a
// frame that a client sent, the checks a server makes on it, close payloads,
// and the server's own unmasked frames. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::testing {

struct ClientFrameHeader {
  bool fin = false;
  uint8_t rsv = 0;  // the three reserved bits, shifted down
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  uint64_t payload_length = 0;
  size_t header_bytes = 0;  // 2 to 14
};

// Decodes the header at the start of `buf`; false while `buf` does not hold
// all of it yet.
bool DecodeFrameHeader(std::string_view buf, ClientFrameHeader* out);

// Why a server must refuse the frame (answered with close code 1002), or
// empty when it is acceptable. `in_message`: a fragmented data message has
// begun and not ended.
std::string ClientFrameFault(const ClientFrameHeader& header, bool in_message);

// A whole unmasked frame with FIN set, as a server sends it.
std::string EncodeServerFrame(uint8_t opcode, std::string_view payload);

// The payload of a close frame; no code gives an empty payload.
std::string ClosePayload(std::optional<uint16_t> code, std::string_view reason);

// Reads a received close payload. False when it is malformed: one byte long,
// a code that may not be sent, or a reason that is not UTF-8.
bool ParseClosePayload(std::string_view payload, std::optional<uint16_t>* code,
                       std::string* reason);

}  // namespace orvel::testing
