#include "agent/router_watch.h"

#include "agent/agent_messages.h"
#include "platform/log.h"

namespace orvel {

RouterWatch::RouterWatch(OrvelClient& client, std::function<int64_t()> now_unix)
    : client_(client), now_unix_(std::move(now_unix)) {}

JsonObjectPtr RouterWatch::CallAPI(std::string_view func_name, std::string_view action,
                                   const JsonObject* param) {
  JsonObjectPtr answer = client_.CallAPI(func_name, action, param);
  answering_ = answer != nullptr;
  sample_called_ = true;
  if (answering_) {
    last_answer_unix_ = now_unix_();
  } else {
    ++calls_failed_;
    if (sample_failure_.empty()) {
      sample_failure_ = RouterCause(client_.Status());
      // A success status whose answer could not be used.
      if (sample_failure_.empty()) sample_failure_ = "router gave no usable answer";
    }
  }
  return answer;
}

void RouterWatch::SampleBegins() {
  sample_called_ = false;
  sample_failure_.clear();
}

void RouterWatch::SampleEnded() {
  if (!sample_called_) return;
  const std::string failure = std::exchange(sample_failure_, std::string());
  if (failure == logged_failure_) return;
  if (failure.empty()) {
    Log(kRouterCallsAnswered);
  } else {
    Log(kRouterCallsFailing, {failure});
  }
  logged_failure_ = failure;
}

}  // namespace orvel
