// Command lines in failure messages of table tests.
#pragma once

#include <string>
#include <vector>

namespace orvel::fakes {

// Each argument in brackets, so that empty ones and spaces show.
inline std::string DescribeArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "] ";
  return out;
}

}  // namespace orvel::fakes
