// The log messages of the router session, named once: the code logs them
// from here and the admin's table of messages is checked against them.
#pragma once

#include "platform/log.h"

namespace orvel {

inline constexpr LogMessage kLoginRequestError{
    "登录请求错误: %s",
    "登录请求错误: ERROR",
    LogPriority::kError,
    "A login request got no answer from the router; ERROR says why: no connection, a time limit, "
    "or a certificate that is not trusted (a refused certificate ends with its pin).",
    "Check ORVEL_URL and that this machine reaches the router's web interface. For a certificate "
    "of the router's own, compare the pin shown with the router's and set ORVEL_ROUTER_PIN.",
};

inline constexpr LogMessage kLoginFailed{
    "orvel登录失败",
    "orvel登录失败",
    LogPriority::kError,
    "The router login failed. At start-up the agent then ends: status 3 when the router refused "
    "the user name or password, 1 when it gave no usable answer. While running: the router refused "
    "the user name or password; no login is tried for a minute, then twice as long after each "
    "further refusal, up to 15 minutes.",
    "Check ORVEL_USER and the password (NAME.pwd), then restart the instance.",
};

}  // namespace orvel
