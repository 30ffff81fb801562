#include "net/websocket_protocol.h"

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace orvel::ws {
namespace {

TEST(WebSocketProtocolTest, AcceptKeyMatchesTheRfcExample) {
  EXPECT_EQ(AcceptKeyFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketProtocolTest, HandshakeKeyIsSixteenFreshRandomBytes) {
  const std::string a = NewHandshakeKey();
  const std::string b = NewHandshakeKey();
  ASSERT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
  unsigned char raw[24];
  // 16 bytes encode to 24 characters ending in "==".
  EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(a.data()), 24), 18);
  EXPECT_EQ(a.substr(22), "==");
}

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kGoodAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

struct ResponseCase {
  const char* name;
  std::string header;
  std::string error;  // empty: accepted
};

TEST(WebSocketProtocolTest, ChecksTheUpgradeResponse) {
  const std::string ok_start = "HTTP/1.1 101 Switching Protocols\r\n";
  const std::string ug = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::vector<ResponseCase> cases = {
      {"plain", ok_start + ug + kGoodAccept + "\r\n", ""},
      {"no reason phrase", "HTTP/1.1 101\r\n" + ug + kGoodAccept + "\r\n", ""},
      {"token lists and case",
       ok_start + "upgrade: foo, WebSocket\r\nCONNECTION: keep-alive ,UPGRADE\r\n" + kGoodAccept +
           "\r\n",
       ""},
      {"upgrade split over two lines",
       ok_start + "Upgrade: h2c\r\nUpgrade: websocket\r\nConnection: upgrade\r\n" + kGoodAccept +
           "\r\n",
       ""},
      {"other headers ignored",
       ok_start + ug + "Set-Cookie: a=b\r\nServer: x\r\n" + kGoodAccept + "\r\n", ""},
      {"empty extension header", ok_start + ug + kGoodAccept + "Sec-WebSocket-Extensions:\r\n\r\n",
       ""},
      {"status 401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\n",
       "websocket: bad handshake (status 401)"},
      {"status 200", "HTTP/1.1 200 OK\r\n" + ug + kGoodAccept + "\r\n",
       "websocket: bad handshake (status 200)"},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "websocket: bad handshake (malformed response)"},
      {"bad status digits", "HTTP/1.1 1x1 Switching\r\n\r\n",
       "websocket: bad handshake (malformed response)"},
      {"header without colon", ok_start + "Upgrade websocket\r\n\r\n",
       "websocket: bad handshake (malformed response)"},
      {"no upgrade", ok_start + "Connection: Upgrade\r\n" + kGoodAccept + "\r\n",
       "websocket: bad handshake (missing Upgrade: websocket)"},
      {"upgrade token only as substring",
       ok_start + "Upgrade: websockets\r\nConnection: Upgrade\r\n" + kGoodAccept + "\r\n",
       "websocket: bad handshake (missing Upgrade: websocket)"},
      {"no connection", ok_start + "Upgrade: websocket\r\n" + kGoodAccept + "\r\n",
       "websocket: bad handshake (missing Connection: upgrade)"},
      {"no accept", ok_start + ug + "\r\n",
       "websocket: bad handshake (wrong Sec-WebSocket-Accept)"},
      {"wrong accept", ok_start + ug + "Sec-WebSocket-Accept: AAAA\r\n\r\n",
       "websocket: bad handshake (wrong Sec-WebSocket-Accept)"},
      {"accept in other case",
       ok_start + ug + "Sec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n\r\n",
       "websocket: bad handshake (wrong Sec-WebSocket-Accept)"},
      {"two accepts", ok_start + ug + kGoodAccept + kGoodAccept + "\r\n",
       "websocket: bad handshake (wrong Sec-WebSocket-Accept)"},
      {"extension",
       ok_start + ug + kGoodAccept + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "websocket: bad handshake (unrequested extension)"},
      {"subprotocol", ok_start + ug + kGoodAccept + "Sec-WebSocket-Protocol: chat\r\n\r\n",
       "websocket: bad handshake (unrequested subprotocol)"},
  };
  for (const ResponseCase& c : cases) {
    std::string err;
    EXPECT_EQ(CheckUpgradeResponse(c.header, kKey, &err), c.error.empty()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error) << c.name;
    }
  }
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(WebSocketProtocolTest, FrameHeaderUsesTheShortestLengthForm) {
  const uint8_t mask[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  struct Case {
    bool fin;
    uint8_t opcode;
    uint64_t len;
    std::vector<uint8_t> header;
  };
  const std::vector<Case> cases = {
      {true, kText, 0, {0x81, 0x80, 0xA1, 0xB2, 0xC3, 0xD4}},
      {true, kText, 125, {0x81, 0xFD, 0xA1, 0xB2, 0xC3, 0xD4}},
      {false, kText, 126, {0x01, 0xFE, 0x00, 0x7E, 0xA1, 0xB2, 0xC3, 0xD4}},
      {false, kContinuation, 4096, {0x00, 0xFE, 0x10, 0x00, 0xA1, 0xB2, 0xC3, 0xD4}},
      {true, kPong, 65535, {0x8A, 0xFE, 0xFF, 0xFF, 0xA1, 0xB2, 0xC3, 0xD4}},
      {true, kClose, 65536, {0x88, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0xA1, 0xB2, 0xC3, 0xD4}},
  };
  for (const Case& c : cases) {
    uint8_t out[kMaxHeaderBytes];
    const size_t n = EncodeFrameHeader(c.fin, c.opcode, c.len, mask, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.header) << c.len;
    // Without a mask: the same header less the mask bit and the mask.
    uint8_t unmasked[kMaxHeaderBytes];
    const size_t m = EncodeFrameHeader(c.fin, c.opcode, c.len, nullptr, unmasked);
    std::vector<uint8_t> want(c.header.begin(), c.header.end() - 4);
    want[1] &= 0x7F;
    EXPECT_EQ(std::vector<uint8_t>(unmasked, unmasked + m), want) << c.len;
    // And each decodes to what was encoded.
    for (const auto& [bytes, size, masked] :
         {std::tuple{out, n, true}, std::tuple{unmasked, m, false}}) {
      const std::optional<FrameHeader> decoded =
          DecodeFrameHeader(std::string_view(reinterpret_cast<const char*>(bytes), size));
      ASSERT_TRUE(decoded);
      const FrameHeader& h = *decoded;
      EXPECT_EQ(h.fin, c.fin);
      EXPECT_EQ(h.opcode, c.opcode);
      EXPECT_EQ(h.payload_length, c.len);
      EXPECT_EQ(h.masked, masked);
      EXPECT_EQ(h.header_bytes, size);
    }
  }
}

TEST(WebSocketProtocolTest, DecodesHeadersOnceComplete) {
  struct Case {
    std::string bytes;
    bool complete;
    uint64_t length;
    size_t header_bytes;
  } cases[] = {
      {Bytes({0x81}), false, 0, 0},
      {Bytes({0x81, 0x85, 1, 2, 3}), false, 0, 0},
      {Bytes({0x81, 0x85, 1, 2, 3, 4}), true, 5, 6},
      {Bytes({0x81, 0x05}), true, 5, 2},
      {Bytes({0x81, 0xFE, 0x01}), false, 0, 0},
      {Bytes({0x81, 0xFE, 0x01, 0x00, 9, 9, 9, 9}), true, 256, 8},
      {Bytes({0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 9, 9, 9}), false, 0, 0},
      {Bytes({0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 9, 9, 9, 9}), true, 1ull << 32, 14},
  };
  for (const Case& c : cases) {
    const std::optional<FrameHeader> h = DecodeFrameHeader(c.bytes);
    ASSERT_EQ(h.has_value(), c.complete) << c.bytes.size();
    if (!c.complete) continue;
    EXPECT_EQ(h->payload_length, c.length);
    EXPECT_EQ(h->header_bytes, c.header_bytes);
  }
  const std::optional<FrameHeader> decoded =
      DecodeFrameHeader(Bytes({0x39, 0x80, 0xA1, 0xB2, 0xC3, 0xD4}));
  ASSERT_TRUE(decoded);
  const FrameHeader& h = *decoded;
  EXPECT_FALSE(h.fin);
  EXPECT_EQ(h.rsv, 3);
  EXPECT_EQ(h.opcode, 9);
  EXPECT_TRUE(h.masked);
  EXPECT_THAT(h.mask, ::testing::ElementsAre(0xA1, 0xB2, 0xC3, 0xD4));
}

TEST(WebSocketProtocolTest, FrameFaultsByTheSender) {
  // Each frame as a sound sender would mask it: clients always, servers never.
  struct Case {
    uint8_t first_byte;
    uint64_t length;
    bool in_message;
    std::string fault;
  } cases[] = {
      {0x81, 10, false, ""},
      {0x01, 10, false, ""},
      {0x80, 10, true, ""},
      {0x89, 125, true, ""},  // a ping between fragments is fine
      {0x88, 0, false, ""},
      {0xC1, 10, false, "reserved bits set"},
      {0x91, 10, false, "reserved bits set"},
      {0x83, 10, false, "unknown opcode 3"},
      {0x8B, 0, false, "unknown opcode 11"},
      {0x89, 126, false, "control frame too long"},
      {0x09, 1, false, "fragmented control frame"},
      {0x80, 1, false, "continuation frame without a message"},
      {0x81, 1, true, "new message inside a fragmented message"},
      {0x82, 1ull << 63, false, "invalid payload length"},
      {0xC3, 1ull << 63, false, "invalid payload length"},  // the length is checked first
  };
  for (const Case& c : cases) {
    for (const Sender sender : {Sender::kClient, Sender::kServer}) {
      FrameHeader h;
      h.fin = (c.first_byte & 0x80) != 0;
      h.rsv = (c.first_byte >> 4) & 0x07;
      h.opcode = c.first_byte & 0x0F;
      h.masked = sender == Sender::kClient;
      h.payload_length = c.length;
      EXPECT_EQ(FrameFault(h, c.in_message, sender), c.fault) << int{c.first_byte};
      h.masked = !h.masked;
      if (c.fault.empty()) {
        EXPECT_EQ(FrameFault(h, c.in_message, sender),
                  sender == Sender::kClient ? "unmasked client frame" : "masked frame from server");
      }
    }
  }
}

TEST(WebSocketProtocolTest, MaskContinuesAtAnOffset) {
  const uint8_t mask[4] = {1, 2, 3, 4};
  uint8_t whole[6] = {0, 0, 0, 0, 0, 0};
  ApplyMask(whole, 6, mask);
  EXPECT_EQ(std::vector<uint8_t>(whole, whole + 6), (std::vector<uint8_t>{1, 2, 3, 4, 1, 2}));
  uint8_t tail[3] = {0, 0, 0};
  ApplyMask(tail, 3, mask, 3);
  EXPECT_EQ(std::vector<uint8_t>(tail, tail + 3), (std::vector<uint8_t>{4, 1, 2}));
}

TEST(WebSocketProtocolTest, CloseCodes) {
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000,
                   3999, 4000, 4999}) {
    EXPECT_TRUE(IsValidCloseCode(static_cast<uint16_t>(code))) << code;
  }
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
    EXPECT_FALSE(IsValidCloseCode(static_cast<uint16_t>(code))) << code;
  }
}

TEST(WebSocketProtocolTest, Utf8Validation) {
  const std::vector<std::string> valid = {"",
                                          "bye",
                                          "h\xC3\xA9llo",
                                          "\xE4\xB8\xAD\xE6\x96\x87",
                                          "\xF0\x9F\x98\x80",
                                          "\xEF\xBF\xBF",
                                          "\xF4\x8F\xBF\xBF"};
  const std::vector<std::string> invalid = {"\xFF",
                                            "\xC3",               // truncated
                                            "\xC0\xAF",           // overlong
                                            "\xE0\x80\xAF",       // overlong
                                            "\xED\xA0\x80",       // surrogate
                                            "\xF4\x90\x80\x80",   // beyond U+10FFFF
                                            "a\x80",              // lone continuation
                                            "\xE4\xB8",           // truncated at the end
                                            "\xF0\x9F\x98\x41"};  // bad continuation
  for (const std::string& s : valid) EXPECT_TRUE(IsValidUtf8(s)) << s;
  for (const std::string& s : invalid) EXPECT_FALSE(IsValidUtf8(s)) << s;
}

TEST(WebSocketProtocolTest, CloseErrorTexts) {
  EXPECT_EQ(CloseErrorText(1000, "bye"), "websocket: close 1000 (normal): bye");
  EXPECT_EQ(CloseErrorText(1000, "a\n2026/01/01 00:00:00 forged\x7f"),
            "websocket: close 1000 (normal): a\\x0a2026/01/01 00:00:00 forged\\x7f");
  EXPECT_EQ(CloseErrorText(1001, ""), "websocket: close 1001 (going away)");
  EXPECT_EQ(CloseErrorText(std::nullopt, ""), "websocket: close 1005 (no status)");
  EXPECT_EQ(CloseErrorText(4001, "custom"), "websocket: close 4001: custom");
}

}  // namespace
}  // namespace orvel::ws
