// The frame header codec on any bytes, without a socket: the headers found
// one after another in the input. Besides not crashing: a header decodes only
// from as many bytes as it says it takes, encodes back to the same bytes when
// its length is in the shortest form, and the protocol checks agree with the
// decoded fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "net/websocket_protocol.h"

namespace orvel {
namespace {

using fuzz::Check;

bool ShortestLength(const ws::FrameHeader& h) {
  const size_t extra = h.header_bytes - 2 - (h.masked ? 4 : 0);
  if (h.payload_length <= 125) return extra == 0;
  if (h.payload_length <= 0xFFFF) return extra == 2;
  return extra == 8;
}

void CheckHeader(std::string_view bytes, const ws::FrameHeader& h) {
  Check(h.header_bytes >= 2 && h.header_bytes <= ws::kMaxHeaderBytes, "header size in range");
  Check(h.header_bytes <= bytes.size(), "header within the input");
  Check(!ws::DecodeFrameHeader(bytes.substr(0, h.header_bytes - 1)),
        "one byte short is incomplete");
  if (ShortestLength(h) && h.rsv == 0) {
    uint8_t out[ws::kMaxHeaderBytes];
    const size_t n =
        ws::EncodeFrameHeader(h.fin, h.opcode, h.payload_length, h.masked ? h.mask : nullptr, out);
    Check(n == h.header_bytes && std::memcmp(out, bytes.data(), n) == 0, "encodes back");
  }
  for (const ws::Sender sender : {ws::Sender::kClient, ws::Sender::kServer}) {
    for (const bool in_message : {false, true}) {
      const std::string fault = ws::FrameFault(h, in_message, sender);
      if (!fault.empty()) continue;
      Check(h.rsv == 0 && (h.payload_length >> 63) == 0, "accepted frames are sound");
      Check(h.masked == (sender == ws::Sender::kClient), "accepted frames masked by role");
      Check((h.opcode & 0x08) == 0 || (h.fin && h.payload_length <= ws::kMaxControlPayload),
            "accepted control frames are short and whole");
    }
  }
}

}  // namespace
}  // namespace orvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Bounded by the input: each header consumes at least two bytes.
  while (const std::optional<orvel::ws::FrameHeader> h = orvel::ws::DecodeFrameHeader(rest)) {
    orvel::CheckHeader(rest, *h);
    rest.remove_prefix(h->header_bytes);
  }
  return 0;
}
