#include "agent/upload_schedule.h"

namespace orvel {

UploadSchedule::UploadSchedule(int64_t info_interval_minutes)
    : threshold_(info_interval_minutes * 60) {}

bool UploadSchedule::Due(int64_t now) const { return now - LastBasicInfoReport > threshold_; }

void UploadSchedule::Uploaded(int64_t now) { LastBasicInfoReport = now; }

}  // namespace orvel
