#include "agent/upload_schedule.h"

namespace orvel {

UploadSchedule::UploadSchedule(int64_t info_interval_minutes)
    : threshold_(info_interval_minutes * 60) {}

bool UploadSchedule::Due(int64_t now, SteadyTime steady_now) const {
  if (now - LastBasicInfoReport > threshold_) return true;
  if (!last_steady_) return false;
  // Whole seconds, as the wall clock counts them; a threshold in seconds
  // could not be held in the clock's own unit.
  const int64_t passed =
      std::chrono::duration_cast<std::chrono::seconds>(steady_now - *last_steady_).count();
  return passed > threshold_;
}

void UploadSchedule::Uploaded(int64_t now, SteadyTime steady_now) {
  LastBasicInfoReport = now;
  last_steady_ = steady_now;
}

}  // namespace orvel
