#include "agent/secret_args.h"

#include <algorithm>
#include <cstring>

namespace orvel {

void ScrubSecretArguments(const std::vector<SecretValueSpan>& values, int argc, char** argv) {
  for (const SecretValueSpan& span : values) {
    if (span.arg >= static_cast<size_t>(argc)) continue;
    char* arg = argv[span.arg];
    const size_t length = std::strlen(arg);
    if (span.offset > length) continue;
    std::memset(arg + span.offset, 'x', std::min(span.length, length - span.offset));
  }
}

}  // namespace orvel
