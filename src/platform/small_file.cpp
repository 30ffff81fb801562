#include "platform/small_file.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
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
  const SteadyTime deadline = SteadyClock::now() + wait;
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

namespace {

// Why `path` may not be replaced by a file of ours; "" when it may (or when
// nothing is there).
std::string ReplaceRefusal(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : ErrnoText(errno);
  if (S_ISLNK(st.st_mode)) return "is a symbolic link, which is not followed";
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  return "";
}

// The folder that holds `path`'s last part.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A file made for writing, removed again unless it was renamed into place.
class StagedFile {
 public:
  // `templ` ends in XXXXXX; on failure, open_errno() says why.
  explicit StagedFile(std::string templ) : path_(std::move(templ)) {
    fd_.Reset(::mkostemp(path_.data(), O_CLOEXEC));
    open_errno_ = errno;
  }
  ~StagedFile() {
    if (fd_.valid() && !renamed_) ::unlink(path_.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const UniqueFd& fd() const { return fd_; }
  int open_errno() const { return open_errno_; }
  bool RenameTo(const std::string& path, std::string* err) {
    if (::rename(path_.c_str(), path.c_str()) != 0) {
      *err = ErrnoText(errno);
      return false;
    }
    renamed_ = true;
    return true;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  int open_errno_ = 0;
  bool renamed_ = false;
};

}  // namespace

bool WriteWholeFile(const std::string& path, std::string_view text, mode_t mode, std::string* err) {
  if (std::string refusal = ReplaceRefusal(path); !refusal.empty()) {
    *err = std::move(refusal);
    return false;
  }
  // mkostemp opens with O_CREAT | O_EXCL: a name planted in its place, link
  // or not, makes it pick another rather than open that.
  StagedFile staged(FolderOf(path) + "/.orvel-write-XXXXXX");
  if (!staged.fd().valid()) {
    *err = ErrnoText(staged.open_errno());
    return false;
  }
  while (!text.empty()) {
    const ssize_t n = ::write(staged.fd().get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = ErrnoText(errno);
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(staged.fd().get(), mode) != 0 || ::fsync(staged.fd().get()) != 0) {
    *err = ErrnoText(errno);
    return false;
  }
  // rename replaces the name itself: whatever was planted there since the
  // check, a link or another user's file, is replaced, never written
  // through; in a sticky folder (/tmp) the kernel refuses another user's.
  return staged.RenameTo(path, err);
}

bool WriteWholeFile(const std::string& path, std::string_view text, std::string* err) {
  return WriteWholeFile(path, text, 0644, err);
}

}  // namespace orvel
