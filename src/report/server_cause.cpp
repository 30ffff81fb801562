#include "report/server_cause.h"

namespace orvel {

bool TokenRefused(const PeerFailure& failure) {
  // The status is looked at only for kStatus, so a number left in another kind of failure never
  // reads as a refusal.
  return failure.kind == PeerFailureKind::kStatus &&
         (failure.http_status == 401 || failure.http_status == 403);
}

std::string ServerCause(const PeerFailure& failure) {
  switch (failure.kind) {
    case PeerFailureKind::kNone:
      return "";
    case PeerFailureKind::kUnreachable:
      return "server unreachable";
    case PeerFailureKind::kNoAnswer:
      return failure.empty_reply ? "server answered with nothing" : "server did not answer in time";
    case PeerFailureKind::kCertificate:
      return failure.certificate_dates
                 ? "server certificate not yet valid or expired (is the clock right?)"
                 : "server certificate not trusted";
    case PeerFailureKind::kStatus:
      if (TokenRefused(failure)) {
        return "server refused the token (" + std::to_string(failure.http_status) + ")";
      }
      return "server answered status " + std::to_string(failure.http_status);
    case PeerFailureKind::kProtocol:
      break;
  }
  return "server answer not understood";
}

}  // namespace orvel
