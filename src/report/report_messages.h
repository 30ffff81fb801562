// The log messages of the report channel and the upload, named once: the
// code logs them from here and the admin's table of messages is checked
// against them.
#pragma once

#include "platform/log.h"

namespace orvel {

// In each message the first text is the format that is logged and the second is the same text with
// a word in place of %s, so both must change together. The format inserts its argument as given,
// so the token has to be masked before the URL is passed in.
inline constexpr LogMessage kWsConnecting{
    "连接WS: %s",
    "连接WS: URL",
    LogPriority::kInfo,
    "The report channel (a WebSocket) is being opened to URL; the token shows as ******.",
    "",
};

// The 5 seconds are written into both texts and the description; a changed retry delay has to be
// carried into all three.
inline constexpr LogMessage kWsConnectFailed{
    "WS连接失败: %s, 5秒后重试",
    "WS连接失败: ERROR, 5秒后重试",
    LogPriority::kError,
    "The report channel could not be opened; ERROR says why. The next attempt follows in 5 "
    "seconds.",
    "\"bad handshake (401 ...)\" or 403: the server refused the token (NAME.token). A certificate "
    "error: let the agent trust the server's CA (NAME.ca). \"lookup\" or \"connect\": check "
    "VANTLE_SERVER and the network.",
};

// For a channel that had been open, unlike kWsConnectFailed, hence a warning and not an error.
inline constexpr LogMessage kWsDisconnected{
    "WS断开 (Read): %s",
    "WS断开 (Read): ERROR",
    LogPriority::kWarning,
    "The open report channel broke: the server closed it, or the link failed. A new connection "
    "follows in 5 seconds.",
    "Nothing when it happens now and then; when it keeps happening, check the server and the "
    "network.",
};

inline constexpr LogMessage kWsBack{
    "report channel up again",
    "report channel up again",
    LogPriority::kInfo,
    "The report channel is open again after a failed attempt or a broken connection; samples "
    "reach the server from the next tick on.",
    "",
};

// Covers the writing side, where kWsDisconnected covers reading.
inline constexpr LogMessage kSendFailed{
    "发送失败: %s",
    "发送失败: ERROR",
    LogPriority::kWarning,
    "A sample could not be written on the report channel (for example: not taken within 10 "
    "seconds); the channel is closed and connects again.",
    "Nothing when it happens now and then; when it keeps happening, check the server and the "
    "network.",
};

// kInfo fits a 2xx answer; the description gives other answers a higher priority.
inline constexpr LogMessage kUploadAnswered{
    "基础信息上报: %s",
    "基础信息上报: STATUS",
    LogPriority::kInfo,
    "The host description was uploaded and the server answered STATUS, such as 200 OK. An answer "
    "other than 2xx is logged as an error.",
    "401 or 403: the server refused the token (NAME.token). 404: check VANTLE_SERVER.",
};

// For uploads that got no answer; a refusal with a status belongs to kUploadAnswered.
inline constexpr LogMessage kUploadFailed{
    "基础信息上报失败: %s",
    "基础信息上报失败: ERROR",
    LogPriority::kError,
    "The host description could not be uploaded; ERROR says why: no connection, a certificate "
    "that is not trusted, or the 30-second limit.",
    "Check VANTLE_SERVER and the network. A certificate error: let the agent trust the server's "
    "CA (NAME.ca).",
};

}  // namespace orvel
