#include "router/router_status.h"

namespace orvel {

std::string RouterCause(const RouterStatus& status) {
  switch (status.health) {
    case RouterHealth::kAnswering:
      return "";
    case RouterHealth::kRefused:
      return "router refused the password";
    case RouterHealth::kBadAnswer:
      if (status.failure.http_status != 0) {
        return "router answered status " + std::to_string(status.failure.http_status);
      }
      return "router gave no usable answer";
    case RouterHealth::kNoAnswer:
      break;
  }
  switch (status.failure.kind) {
    case PeerFailureKind::kUnreachable:
      return "router unreachable";
    case PeerFailureKind::kCertificate:
      if (status.failure.certificate_dates) {
        return "router certificate not yet valid or expired (is the clock right?)";
      }
      return status.failure.presented_pin.empty()
                 ? "router certificate not trusted"
                 : "router certificate not trusted (its pin: " + status.failure.presented_pin + ")";
    case PeerFailureKind::kNoAnswer:
      return status.failure.empty_reply ? "router answered with nothing"
                                        : "router did not answer in time";
    default:
      return "router gave no usable answer";
  }
}

}  // namespace orvel
