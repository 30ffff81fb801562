// Reads a small file whole, such as a secret an admin keeps in a file: from a
// regular file, or from a pipe or FIFO (a shell's <(...)) without waiting on
// its writer beyond a bound, and never more than a few bytes past the limit
// however large the file; and writes one whole. Any thread.
#pragma once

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

// Replaces what `path` holds with `text` (creating it with mode 0666 less
// the umask); false with the reason in *err when it cannot.
bool WriteWholeFile(const std::string& path, std::string_view text, std::string* err);

}  // namespace orvel
