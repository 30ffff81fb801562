// The router as the reporting loop reads it: every call goes through to the
// client, and what the calls came to is kept for the status line, the
// counters and the log. When a sample's calls start failing, or fail for
// another cause than before, one line at priority err says the cause; when
// they are answered again, one info line. Never a line per call or per tick:
// a router that stays down says so once. The sample's calls judge it, the
// same few on every tick; an upload's (other calls, once a minute) would
// make a router that lacks one of them flap. The reporting loop's thread
// only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "router/orvel_client.h"
#include "router/router_api.h"

namespace orvel {

class RouterWatch : public RouterApi {
 public:
  // `now_unix` gives the wall clock's seconds for the router's last answer.
  RouterWatch(OrvelClient& client, std::function<int64_t()> now_unix);

  JsonObjectPtr CallAPI(std::string_view func_name, std::string_view action,
                        const JsonObject* param) override;

  // Around the calls of one sample: the end logs a change of the router's
  // state, if there is one.
  void SampleBegins();
  void SampleEnded();

  // Whether the latest call was answered.
  bool answering() const { return answering_; }
  uint64_t calls_failed() const { return calls_failed_; }
  // Unix seconds; the start-up login counts.
  int64_t last_answer_unix() const { return last_answer_unix_; }
  // The start-up login was answered at `unix`.
  void LoggedIn(int64_t unix) { last_answer_unix_ = unix; }

 private:
  OrvelClient& client_;
  const std::function<int64_t()> now_unix_;
  bool answering_ = true;  // the start-up login has just been answered
  uint64_t calls_failed_ = 0;
  int64_t last_answer_unix_ = 0;
  bool sample_called_ = false;
  std::string sample_failure_;  // the cause of the sample's first failed call
  std::string logged_failure_;  // "" while the router answers
};

}  // namespace orvel
