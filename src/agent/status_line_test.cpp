/*
 * Compares StatusText with whole expected lines from one table, so the wording, the order of the
 * causes and the separators are all pinned. Each row sets the two flags and the failures
 * separately, which lets a row pair an open channel with a failure left over from before.
 */
#include "agent/status_line.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

// What systemctl status shows: today's three parts, then each cause once,
// so an admin reads why without opening the journal.
TEST(StatusTextTest, NamesTheCauseOfEachFailureOnce) {
  // The default-constructed values stand for no failure: the first row passes them and expects
  // nothing after the sample phrase.
  const RouterStatus answering;
  const PeerFailure none;
  // The braces give the kind, the HTTP status and the presented pin. A fourth value, left out
  // here, is true in the rows whose cause asks about the clock.
  const PeerFailure token{PeerFailureKind::kStatus, 401, ""};
  const PeerFailure untrusted{PeerFailureKind::kCertificate, 0, ""};
  const struct {
    std::string name;
    RouterStatus router;
    bool router_answering, channel_open;
    PeerFailure channel, upload;
    std::string expected;
  } cases[] = {
      {"all well", answering, true, true, none, none,
       "router answering, channel up, no sample sent yet"},
      {"a refused token fails both, said once", answering, true, false, token, token,
       "router answering, channel down, no sample sent yet; server refused the token (401)"},
      {"the router refused the password",
       {RouterHealth::kRefused, {}, ""},
       false,
       true,
       none,
       none,
       "router not answering, channel up, no sample sent yet; router refused the password"},
      {"an unreachable router and an untrusted server",
       {RouterHealth::kNoAnswer, {PeerFailureKind::kUnreachable, 0, ""}, "refused"},
       false,
       false,
       untrusted,
       none,
       "router not answering, channel down, no sample sent yet; router unreachable; server "
       "certificate not trusted"},
      {"a channel's old failure is not shown once it is up", answering, true, true, untrusted, none,
       "router answering, channel up, no sample sent yet"},
      {"an upload answered 404",
       answering,
       true,
       true,
       none,
       {PeerFailureKind::kStatus, 404, ""},
       "router answering, channel up, no sample sent yet; server answered status 404"},
      {"a clock that makes every certificate look not yet valid",
       {RouterHealth::kNoAnswer, {PeerFailureKind::kCertificate, 0, "", true}, ""},
       false,
       false,
       {PeerFailureKind::kCertificate, 0, "", true},
       none,
       "router not answering, channel down, no sample sent yet; router certificate not yet valid "
       "or expired (is the clock right?); server certificate not yet valid or expired (is the "
       "clock right?)"},
      {"a router pinned to another key",
       {RouterHealth::kNoAnswer, {PeerFailureKind::kCertificate, 0, "sha256//abc="}, ""},
       false,
       true,
       none,
       none,
       "router not answering, channel up, no sample sent yet; router certificate not trusted "
       "(its pin: sha256//abc=)"},
  };
  for (const auto& c : cases) {
    // The last argument is 0 in each row, which selects the fixed phrase for no sample. A real
    // time would go through LocalTimeText, and the expected line would then depend on the time
    // zone of the machine that runs the test.
    EXPECT_EQ(StatusText(c.router, c.router_answering, c.channel_open, c.channel, c.upload, 0),
              c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace orvel
