#include "platform/small_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor.h"

namespace orvel {

SmallFile ReadSmallFile(const std::string& path, size_t max_bytes, std::chrono::milliseconds wait) {
  SmallFile out;
  // Non-blocking: opening a FIFO would otherwise wait for a writer forever.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    out.status = errno == ENOENT ? SmallFileStatus::kMissing : SmallFileStatus::kFailed;
    out.error = ErrnoText(errno);
    return out;
  }
  const SteadyTime deadline = std::chrono::steady_clock::now() + wait;
  // One byte more than allowed tells a file at the limit from a larger one.
  std::string content(max_bytes + 1, '\0');
  size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), content.data() + have, content.size() - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
      if (have > max_bytes) {
        out.error = "larger than " + std::to_string(max_bytes) + " bytes";
        return out;
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      out.error = ErrnoText(errno);
      return out;
    }
    switch (WaitForFd(fd.get(), POLLIN, deadline)) {
      case WaitResult::kReady:
        break;
      case WaitResult::kTimeout:
        out.error = "no end of file within " + std::to_string(wait.count()) + " ms";
        return out;
      case WaitResult::kError:
        out.error = "poll: " + ErrnoText(errno);
        return out;
    }
  }
  content.resize(have);
  out.status = SmallFileStatus::kRead;
  out.content = std::move(content);
  return out;
}

bool WriteWholeFile(const std::string& path, std::string_view text, std::string* err) {
  const UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.valid()) {
    *err = ErrnoText(errno);
    return false;
  }
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = ErrnoText(errno);
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace orvel
