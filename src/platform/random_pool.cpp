#include "platform/random_pool.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace orvel {
namespace {

// Counts forks in this line of processes: a child's count differs from the
// one its copied batches were drawn under, and comparing it costs a load
// where asking for the process id costs a system call.
std::atomic<uint64_t>& Generation() {
  static std::atomic<uint64_t> generation{1};
  return generation;
}

void CountFork() { Generation().fetch_add(1, std::memory_order_relaxed); }

}  // namespace

RandomPool::RandomPool() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, CountFork); });
}

bool RandomPool::Take(uint8_t* out, size_t n) {
  if (n > batch_.size()) return false;
  const uint64_t generation = Generation().load(std::memory_order_relaxed);
  if (generation != drawn_in_ || batch_.size() - used_ < n) {
    if (RAND_bytes(batch_.data(), static_cast<int>(batch_.size())) != 1) {
      used_ = batch_.size();
      return false;
    }
    used_ = 0;
    drawn_in_ = generation;
  }
  std::memcpy(out, batch_.data() + used_, n);
  used_ += n;
  return true;
}

}  // namespace orvel
