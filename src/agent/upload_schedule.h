// When the reporting loop uploads the basic information again: after a
// sample, once the wall clock has moved more than info-interval minutes past
// the end of the last periodic upload. The upload made when the loop starts
// does not count, so the first sample is followed by a second upload. Times
// are whole Unix seconds from the HostStats clock and steady-clock readings,
// both passed in, so tests need no sleeping. One thread (the reporting loop).
//
// Beyond the wall-clock rule, and on purpose: an upload is also due once
// info-interval minutes and one second of steady time have passed since the
// last periodic upload ended. In normal running the wall-clock rule always
// comes first and nothing changes; after the clock is set back (by an hour,
// say) the next upload still comes within one interval instead of waiting
// for the clock to catch up, and a clock set forward brings one upload at
// most, then the schedule goes on from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/steady_clock.h"

namespace orvel {

class UploadSchedule {
 public:
  // `info_interval_minutes` times 60 must fit in int64 (the option parser
  // ensures it); zero or negative intervals make every new second due.
  explicit UploadSchedule(int64_t info_interval_minutes);

  // Whether a sample finished at `now` (with the steady clock at
  // `steady_now`) is followed by an upload.
  bool Due(int64_t now, SteadyTime steady_now) const;
  // Records the end of a periodic upload, whether it succeeded or not.
  void Uploaded(int64_t now, SteadyTime steady_now);

 private:
  const int64_t threshold_;  // seconds
  int64_t LastBasicInfoReport = 0;
  std::optional<SteadyTime> last_steady_;  // none before the first periodic upload
};

}  // namespace orvel
