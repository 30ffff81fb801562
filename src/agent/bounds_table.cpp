/*
 * Builds a Markdown table of the agent's time bounds from the values the code itself holds.
 * BoundsMarkdown makes default options and loop settings, reads the bounds from them or from named
 * constants, words them with Shown and joins the rows into one text. A changed constant thus shows
 * in the bound column without an edit here, while the reasons beside it are fixed words.
 */
#include "agent/bounds_table.h"

#include <chrono>
#include <vector>

#include "agent/agent.h"
#include "agent/environment.h"
#include "agent/liveness.h"
#include "net/http_client.h"
#include "net/name_lookup.h"
#include "net/tcp_socket.h"
#include "net/websocket.h"
#include "router/login_backoff.h"
#include "router/orvel_client.h"

namespace orvel {
namespace {

// "10 s", "15 min", "500 ms".
std::string Shown(std::chrono::milliseconds d) {
  using namespace std::chrono;
  // Minutes are used from two up and only when exact: 900000 ms gives "15 min", while 60000 gives
  // "60 s" and 90000 gives "90 s".
  if (d.count() % 60000 == 0 && d >= minutes(2)) return std::to_string(d.count() / 60000) + " min";
  // Whole seconds, zero among them; anything finer keeps its milliseconds, so 1500 gives "1500 ms"
  // and nothing is rounded.
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// One line of the table. The fields are filled by position and stand in the order of the heading,
// so a new column needs a change here, in the heading and in the loop that writes the cells.
struct Row {
  std::string what;
  std::string bound;
  std::string where;
  std::string why;
};

}  // namespace

// Takes no input: the table shows the defaults, not what a running agent was started with.
std::string BoundsMarkdown() {
  // Its Timeout is rounded up to whole milliseconds below, so that it is never shown shorter than
  // it is.
  const Options options;
  // An empty ServerAccess will do, as only time limits are read from the result.
  const LoopSettings loop = AgentLoopSettings(ServerAccess{});
  // Refers into loop, which has to live as long as the rows are being built.
  const WsDialBounds& dial = loop.channel.dial;
  const HttpClientSettings http;
  // Where a reason counts SYNs, the waits between them double from 1 s: 1, 2, 4 and 8 s add up to
  // repeats after 1, 3, 7 and 15 s. Such figures in the reasons are typed by hand, so a changed
  // limit needs its reason read again. The watchdog's bound is worked out as twice
  // LongestLoopStep, and so follows the loop settings and the default timeout.
  const std::vector<Row> rows = {
      {"a router request (a login or a call), redirects and answer included",
       "`-timeout` (" + Shown(std::chrono::ceil<std::chrono::milliseconds>(options.Timeout)) +
           " by default; `-timeout 0`: none)",
       "`Options::Timeout`, agent/options.h",
       "a router that stops answering costs its tick the fallback figures, not the loop"},
      {"the name lookup, TCP connect and TLS handshake of a router request or an upload",
       Shown(http.connect_timeout) + ", within the request's own limit",
       "`HttpClientSettings::connect_timeout`, net/http_client.h",
       "a SYN goes again after 1, 3 and 7 s; the next, after 15 s, would leave a link that came "
       "back unused"},
      {"data a router request or an upload leaves unacknowledged", Shown(http.unacknowledged_limit),
       "`HttpClientSettings::unacknowledged_limit`, net/http_client.h",
       "four lost retransmissions: a link that fell silent ends the exchange instead of the "
       "kernel's back-off"},
      {"an upload of the host description", Shown(loop.upload.timeout),
       "`UploadSettings::timeout`, report/basic_info_upload.h",
       "the whole exchange, redirects too"},
      {"the channel's name lookup", Shown(dial.lookup), "`ChannelSettings::dial`, report/channel.h",
       "glibc's timeout for one name server; a late answer serves the next attempt"},
      {"the channel's TCP connect", Shown(dial.connect), "`ChannelSettings::dial`",
       "a SYN goes again after 1 and 3 s; the next would come after 7 s"},
      {"the channel's TLS handshake", Shown(dial.tls), "`ChannelSettings::dial`",
       "a server that is slow but there"},
      {"the answer to the channel's upgrade request", Shown(dial.upgrade),
       "`ChannelSettings::dial`", "a server that is slow but there"},
      {"a whole connect attempt", Shown(dial.Attempt()) + ", the sum of its steps",
       "`WsDialBounds::Attempt`, net/ws_dial.h",
       "at start-up the loop waits for it; later it runs on a thread of its own"},
      {"data a connect attempt leaves unacknowledged", Shown(dial.attempt_unacked),
       "`ChannelSettings::dial`", "ends an attempt on a silent link as a silent SYN would"},
      {"a sample left unacknowledged on the open channel", Shown(dial.open_unacked),
       "`ChannelSettings::dial`",
       "the channel breaks within 30 s of the first unanswered sample; none arrives later than "
       "that"},
      {"a sample write", Shown(loop.channel.write_deadline),
       "`ChannelSettings::write_deadline`, report/channel.h", "a server that stopped reading"},
      {"a control reply (a pong, the answer to a close)",
       Shown(std::chrono::duration_cast<std::chrono::milliseconds>(kControlReplyTime)),
       "`kControlReplyTime`, net/websocket.h", "dropped rather than held behind a sample"},
      {"the next connect attempt after a failure", Shown(loop.channel.retry_delay),
       "`ChannelSettings::retry_delay`", "always the same, without end"},
      {"keep-alive probes of an idle channel",
       "the first after " + Shown(kKeepAliveIdle) + ", then every " + Shown(kKeepAliveInterval),
       "`kKeepAliveIdle`, `kKeepAliveInterval`, net/tcp_socket.h",
       "with the 20-s limit an idle channel is given up 30 s into a silence"},
      {"the channel's lookups still running",
       std::to_string(NameLookups::kMaxInFlight) + "; a late answer kept " +
           Shown(NameLookups::kKeepLateAnswer),
       "`NameLookups`, net/name_lookup.h",
       "threads left behind by silent name servers cannot pile up"},
      {"logins after the router refused one",
       "none for " + Shown(LoginBackoff::kFirstWait) +
           ", twice as long after each further "
           "refusal, up to " +
           Shown(LoginBackoff::kLongestWait),
       "`LoginBackoff`, router/login_backoff.h", "a wrong password must not lock the account"},
      {"new logins and repeats of one call", std::to_string(kMaxReloginsPerCall),
       "`kMaxReloginsPerCall`, router/orvel_client.h",
       "a router that keeps losing fresh logins cannot hold the loop"},
      {"a secret file that is a pipe", Shown(kSecretFileWait) + " for its writer",
       "`kSecretFileWait`, agent/environment.h", "start-up never waits without end"},
      {"the watchdog",
       "twice the longest step: " + Shown(2 * LongestLoopStep(loop, options.Timeout)) +
           " with the defaults",
       "`LongestLoopStep`, agent/agent.h; `WatchdogSec=` in the unit",
       "a loop that makes no progress is restarted; one that waits within its bounds is not"},
      {"messages to systemd",
       "at most one each " + Shown(Liveness::kMaxRate) + "; from a router call only after " +
           "a quarter of the watchdog period without one; " +
           std::to_string(Liveness::kWakesPerWatchdog) + " per watchdog period while waiting",
       "`Liveness`, agent/liveness.h", "progress is told, never timed"},
  };
  // The line of dashes is what makes Markdown read the one before it as a heading; both need as
  // many cells as the rows have.
  std::string table = "| what | bound | declared in | why |\n|---|---|---|---|\n";
  for (const Row& r : rows) {
    // Cells are written as they stand, so their text must hold no upright bar or line break, which
    // would split the row.
    table += "| " + r.what + " | " + r.bound + " | " + r.where + " | " + r.why + " |\n";
  }
  return table;
}

}  // namespace orvel
