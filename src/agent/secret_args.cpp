#include "agent/secret_args.h"

#include <cstring>
#include <string_view>

namespace orvel {
namespace {

constexpr std::string_view kSecretOptions[] = {"orvel-pwd", "token"};

void Scrub(char* text) {
  for (; *text; ++text) *text = 'x';
}

}  // namespace

void ScrubSecretArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return;
    if (arg.size() < 2 || arg[0] != '-') return;  // parsing stops here too
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    for (const std::string_view name : kSecretOptions) {
      if (arg == name && i + 1 < argc) {
        Scrub(argv[++i]);
      } else if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                 arg[name.size()] == '=') {
        Scrub(argv[i] + (arg.data() - argv[i]) + name.size() + 1);
      }
    }
  }
}

}  // namespace orvel
