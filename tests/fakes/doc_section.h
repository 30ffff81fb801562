// The part of a document in the source tree that the code generates (a
// table of messages, of bounds), between two marker lines, for tests that
// check the document still holds what the code says. With ORVEL_UPDATE_DOCS=1
// in the environment the part is written first. Test threads only.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace orvel::fakes {

// The text between `begin` and `end` in ORVEL_SOURCE_DIR/`relative`, or
// "(no markers)"; replaced by `expected` first when ORVEL_UPDATE_DOCS=1.
inline std::string GeneratedSection(const std::string& relative, const std::string& begin,
                                    const std::string& end, const std::string& expected) {
  const std::string path = std::string(ORVEL_SOURCE_DIR) + "/" + relative;
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t from = text.find(begin);
  const size_t to = text.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return "(no markers)";
  const size_t start = from + begin.size();
  if (const char* update = std::getenv("ORVEL_UPDATE_DOCS"); update && std::string(update) == "1") {
    text.replace(start, to - start, expected);
    std::ofstream(path, std::ios::binary) << text;
    return expected;
  }
  return text.substr(start, to - start);
}

}  // namespace orvel::fakes
