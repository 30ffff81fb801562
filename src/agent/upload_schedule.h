// When the reporting loop uploads the basic information again: after a
// sample, once the wall clock has moved more than info-interval minutes past
// the end of the last periodic upload. The upload made when the loop starts
// does not count, so the first sample is followed by a second upload. Times
// are whole Unix seconds from the HostStats clock, so tests need no sleeping.
// One thread (the reporting loop).
#pragma once

#include <cstdint>

namespace orvel {

class UploadSchedule {
 public:
  // `info_interval_minutes` times 60 must fit in int64 (the option parser
  // ensures it); zero or negative intervals make every new second due.
  explicit UploadSchedule(int64_t info_interval_minutes);

  // Whether a sample finished at `now` is followed by an upload.
  bool Due(int64_t now) const;
  // Records the end of a periodic upload, whether it succeeded or not.
  void Uploaded(int64_t now);

 private:
  const int64_t threshold_;  // seconds
  int64_t LastBasicInfoReport = 0;
};

}  // namespace orvel
