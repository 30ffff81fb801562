// Texts that tests read whole: a file's content, and a process's output taken
// apart into its lines. Pure functions; any thread.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::fakes {

// The whole content of `path`; empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of `text`, without their line feeds.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The lines of `text` that contain `part`.
inline std::vector<std::string> LinesWith(const std::string& text, std::string_view part) {
  std::vector<std::string> found;
  for (std::string& line : Lines(text)) {
    if (line.find(part) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

}  // namespace orvel::fakes
