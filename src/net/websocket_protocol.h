// The pure parts of the WebSocket protocol (RFC 6455) as a client speaks it:
// the upgrade request, the check of the server's answer, frame headers, close
// codes and the texts of close errors. No I/O; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/ws_endpoint.h"

namespace orvel {

namespace ws {

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Largest payload of a control frame.
inline constexpr size_t kMaxControlPayload = 125;
// Longest frame header: 2 bytes, 8 bytes of length, 4 bytes of mask.
inline constexpr size_t kMaxHeaderBytes = 14;

// The request bytes, header lines in their fixed order. `key` is the Base64
// text sent as Sec-WebSocket-Key.
// No Origin header without an `origin`.
std::string BuildUpgradeRequest(const WsEndpoint& endpoint, std::string_view user_agent,
                                const std::optional<std::string>& origin, std::string_view key);

// Base64 of 16 random bytes, or empty when the random source fails.
std::string NewHandshakeKey();

// Base64 of SHA-1 of `key` and the protocol's GUID.
std::string AcceptKeyFor(std::string_view key);

// Checks the response header block (status line up to the empty line) against
// the request's key. False with a "websocket: bad handshake ..." text when the
// upgrade is not accepted.
bool CheckUpgradeResponse(std::string_view header, std::string_view key, std::string* err);

// The status code of a response header block; 0 when its status line is
// malformed.
int ResponseStatus(std::string_view header);

// A frame header as it stands on the wire.
struct FrameHeader {
  bool fin = false;
  uint8_t rsv = 0;  // the three reserved bits, shifted down
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  uint64_t payload_length = 0;
  size_t header_bytes = 0;  // 2 to 14
};

// Writes a frame header into `out` and returns its length; the length field
// takes the shortest form. Masked (as a client sends) when `mask` is given.
size_t EncodeFrameHeader(bool fin, uint8_t opcode, uint64_t payload_len, const uint8_t* mask,
                         uint8_t out[kMaxHeaderBytes]);

// Decodes the header at the start of `bytes`; nothing while `bytes` does not
// hold all of it yet.
std::optional<FrameHeader> DecodeFrameHeader(std::string_view bytes);

enum class Sender { kClient, kServer };

// Why a frame from `sender` breaks the protocol (to be answered with close
// code 1002), or empty when it may be received. `in_message`: a fragmented
// data message has begun and not ended.
std::string FrameFault(const FrameHeader& header, bool in_message, Sender sender);

// XORs `len` bytes with the mask, continuing at mask position `offset`.
void ApplyMask(uint8_t* data, size_t len, const uint8_t mask[4], size_t offset = 0);

// Whether a close frame may carry `code` (RFC 6455 section 7.4 and the
// registered 1012 to 1014).
bool IsValidCloseCode(uint16_t code);

bool IsValidUtf8(std::string_view text);

// "websocket: close 1000 (normal): bye"; no code gives 1005 (no status).
std::string CloseErrorText(std::optional<uint16_t> code, std::string_view reason);

}  // namespace ws
}  // namespace orvel
