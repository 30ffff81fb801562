#include "platform/service_notify.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>

namespace orvel {
namespace {

// A whole decimal number and nothing else.
bool ParseUnsigned(const char* text, unsigned long long* out) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

ServiceNotifier::ServiceNotifier(const EnvLookup& getenv, int own_pid) {
  const char* socket_name = getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr) return;
  const size_t len = std::strlen(socket_name);
  const bool abstract = socket_name[0] == '@';
  // The path must fit with its terminating zero; an abstract name needs none.
  if ((!abstract && socket_name[0] != '/') || len < 2 ||
      len + (abstract ? 0 : 1) > sizeof addr_.sun_path) {
    return;
  }
  addr_.sun_family = AF_UNIX;
  std::memcpy(addr_.sun_path, socket_name, len);
  if (abstract) addr_.sun_path[0] = '\0';
  addr_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (abstract ? 0 : 1));
  fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) return;

  unsigned long long usec = 0;
  unsigned long long pid = 0;
  const char* watchdog_pid = getenv("WATCHDOG_PID");
  if (ParseUnsigned(getenv("WATCHDOG_USEC"), &usec) && usec > 0 &&
      (watchdog_pid == nullptr ||
       (ParseUnsigned(watchdog_pid, &pid) && pid == static_cast<unsigned long long>(own_pid)))) {
    // Beyond the clock's range it may as well be forever.
    constexpr unsigned long long kMax = std::chrono::microseconds::max().count() / 2;
    watchdog_ = std::chrono::microseconds(std::min(usec, kMax));
  }
}

bool ServiceNotifier::Send(std::string_view state) const {
  if (!fd_.valid()) return false;
  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr_), addr_len_);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace orvel
