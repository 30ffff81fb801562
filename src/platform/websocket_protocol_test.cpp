#include "platform/websocket_protocol.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::ws {
namespace {

// The key goes into the hash as the Base64 text that is sent, not as the 16 bytes it stands for;
// decoding it first would give a different answer here.
TEST(WebSocketProtocolTest, AcceptKeyMatchesTheRfcExample) {
  EXPECT_EQ(AcceptKeyFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketProtocolTest, HandshakeKeyIsSixteenFreshRandomBytes) {
  const std::string a = NewHandshakeKey();
  const std::string b = NewHandshakeKey();
  // Must stop the test when it fails: the decode below reads 24 characters from `a`, and
  // substr(22) throws on a shorter string. An empty key, the sign of a failed random source, ends
  // here too.
  ASSERT_EQ(a.size(), 24u);
  // Two draws of 16 random bytes agree by chance once in 2^128, so equal keys mean that the bytes
  // were not drawn afresh.
  EXPECT_NE(a, b);
  // EVP_DecodeBlock writes three bytes for four characters, here 24 / 4 * 3 = 18, so 24 leaves
  // room to spare.
  unsigned char raw[24];
  // 16 bytes encode to 24 characters ending in "==".
  EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(a.data()), 24), 18);
  // EVP_DecodeBlock counts padding as zero bytes and so reports 18. The two padding characters
  // show that two of those are not data, which leaves 16.
  EXPECT_EQ(a.substr(22), "==");
}

// The key of the first test again, so the accept value below is the one answer that fits it.
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Carries its own line end, so a case can place it anywhere among the header lines and add the
// empty line itself.
const std::string kGoodAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

// One response block and the verdict on it. `header` runs from the status line through the empty
// line, as CheckUpgradeResponse expects it.
struct ResponseCase {
  const char* name;
  std::string header;
  std::string error;  // empty: accepted
};

// Where a response has more than one thing wrong, the expected text also fixes which check speaks
// first: the 401 answer lacks the Upgrade header as well but is reported by its status, and the
// line without a colon is called malformed before a missing upgrade is noticed.
TEST(WebSocketProtocolTest, ChecksTheUpgradeResponse) {
  const std::string ok_start = "HTTP/1.1 101 Switching Protocols\r\n";
  const std::string ug = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  // Upgrade and Connection are comma lists of whole tokens, compared without regard to case and
  // possibly spread over several lines, so "foo, WebSocket" passes and "websockets" does not. The
  // accept value is compared exactly, letter case included, and a second copy of it is refused
  // even when both are right. An extension header with an empty value counts as no extension.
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
    // Nothing is claimed about `err` after an accepted response, so the text is compared on
    // refusals alone.
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error) << c.name;
    }
  }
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
    const size_t n = EncodeClientFrameHeader(c.fin, c.opcode, c.len, mask, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.header) << c.len;
  }
}

TEST(WebSocketProtocolTest, MaskContinuesAtAnOffset) {
  const uint8_t mask[4] = {1, 2, 3, 4};
  // XOR with zero gives the mask byte itself, so the result shows which mask position met which
  // data byte.
  uint8_t whole[6] = {0, 0, 0, 0, 0, 0};
  ApplyMask(whole, 6, mask);
  EXPECT_EQ(std::vector<uint8_t>(whole, whole + 6), (std::vector<uint8_t>{1, 2, 3, 4, 1, 2}));
  uint8_t tail[3] = {0, 0, 0};
  // Starts at position 3, takes the mask byte 4 and wraps round to 1 and 2. This is what lets a
  // payload be processed in pieces.
  ApplyMask(tail, 3, mask, 3);
  EXPECT_EQ(std::vector<uint8_t>(tail, tail + 3), (std::vector<uint8_t>{4, 1, 2}));
}

TEST(WebSocketProtocolTest, CloseCodes) {
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000,
                   3999, 4000, 4999}) {
    EXPECT_TRUE(IsValidCloseCode(static_cast<uint16_t>(code))) << code;
  }
  // 1005, 1006 and 1015 have meanings, but as local reports that must not appear in a frame. The
  // other values lie just outside the accepted ranges or in the gaps between them.
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
    EXPECT_FALSE(IsValidCloseCode(static_cast<uint16_t>(code))) << code;
  }
}

TEST(WebSocketProtocolTest, Utf8Validation) {
  // The last two are U+FFFF and U+10FFFF, the highest values of the three-byte and four-byte
  // forms. U+FFFF is a noncharacter, but its encoding is well formed.
  const std::vector<std::string> valid = {"",
                                          "bye",
                                          "h\xC3\xA9llo",
                                          "\xE4\xB8\xAD\xE6\x96\x87",
                                          "\xF0\x9F\x98\x80",
                                          "\xEF\xBF\xBF",
                                          "\xF4\x8F\xBF\xBF"};
  // Checking lead and continuation bits alone is not enough. C0 AF would decode to a plain slash,
  // ED A0 80 to a surrogate, and F4 90 80 80 lies one step past the last valid character, F4 8F BF
  // BF.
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
  // Control bytes in the peer's reason come out as visible escapes, newline as the four characters
  // \x0a, so the text stays on one line wherever it is logged.
  EXPECT_EQ(CloseErrorText(1000, "a\n2026/01/01 00:00:00 forged\x7f"),
            "websocket: close 1000 (normal): a\\x0a2026/01/01 00:00:00 forged\\x7f");
  // An empty reason drops the colon as well as the text.
  EXPECT_EQ(CloseErrorText(1001, ""), "websocket: close 1001 (going away)");
  EXPECT_EQ(CloseErrorText(std::nullopt, ""), "websocket: close 1005 (no status)");
  // A code without a known name is given as a bare number, with no parentheses.
  EXPECT_EQ(CloseErrorText(4001, "custom"), "websocket: close 4001: custom");
}

}  // namespace
}  // namespace orvel::ws
