// Whole WebSocket frames and close payloads for the simulated server, the test
// servers and raw test clients; the frame header codec itself is the client's own
// (net/websocket_protocol.h). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::sim {

// A whole frame whose first byte (FIN, reserved bits, opcode) is taken as
// given, so that tests can send what no sound peer would; masked with `mask`
// when one is given.
std::string EncodeFrame(uint8_t first_byte, std::string_view payload,
                        const uint8_t* mask = nullptr);

// A whole unmasked frame with FIN set, as a server sends it.
std::string EncodeServerFrame(uint8_t opcode, std::string_view payload);

// The payload of a close frame; no code gives an empty payload.
std::string ClosePayload(std::optional<uint16_t> code, std::string_view reason);

// What a received close payload says: no code for an empty one.
struct CloseFields {
  std::optional<uint16_t> code;
  std::string reason;
};

// Reads a received close payload; nothing when it is malformed: one byte
// long, a code that may not be sent, or a reason that is not UTF-8.
std::optional<CloseFields> ParseClosePayload(std::string_view payload);

}  // namespace orvel::sim
