// Random bytes drawn from OpenSSL's generator a batch at a time, for uses that
// want a few bytes very often (WebSocket frame masks): one RAND_bytes call,
// with its fork check, per 4 KiB instead of per use. A forked child never
// hands out the bytes its parent drew. One owner at a time; not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvel {

class RandomPool {
 public:
  RandomPool();
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;

  // Fills `out` with `n` bytes (at most one batch); false when the system's
  // random source fails.
  bool Take(uint8_t* out, size_t n);

  static constexpr size_t kBatchBytes = 4096;

 private:
  std::array<uint8_t, kBatchBytes> batch_;
  size_t used_ = kBatchBytes;  // nothing drawn yet
  uint64_t drawn_in_ = 0;      // the process generation the batch was drawn in
};

}  // namespace orvel
