// Reads a small file whole, such as a secret an admin keeps in a file: from a
// regular file, or from a pipe or FIFO (a shell's <(...)) without waiting on
// its writer beyond a bound, and never more than a few bytes past the limit
// however large the file; and writes one whole, safely in a folder others may
// write to. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

enum class SmallFileStatus { kRead, kMissing, kFailed };

struct SmallFile {
  SmallFileStatus status = SmallFileStatus::kFailed;
  std::string content;  // kRead only
  std::string error;    // otherwise: why, e.g. "no such file or directory"
};

// Everything in `path` up to its end, if that is at most `max_bytes` and
// comes within `wait`. kMissing when the path does not exist.
SmallFile ReadSmallFile(const std::string& path, size_t max_bytes, std::chrono::milliseconds wait);

// Puts at `path` a new file that holds `text` with exactly `mode`, whatever
// the umask: the one file writer of the check's pin, the simulator's
// certificate and its kept keys. What others may have planted there is never
// written through: a symbolic link, or a file another user owns, is refused;
// a file of the caller's own is replaced by a rename, so a hard link's other
// names keep their text and no reader sees half a file. The text goes first
// to a file made exclusively (O_EXCL, mode 0600) beside `path`. False with
// the reason in *err when it cannot.
bool WriteWholeFile(const std::string& path, std::string_view text, mode_t mode, std::string* err);
// The same with mode 0644, as for a certificate or a pin that others read.
bool WriteWholeFile(const std::string& path, std::string_view text, std::string* err);

}  // namespace orvel
