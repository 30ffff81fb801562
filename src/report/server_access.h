// The monitoring server as the options name it, with the token it expects and
// how far its certificate is trusted: what the report channel and the
// basic-information upload share. A plain value.
#pragma once

#include <string>

namespace orvel {

struct ServerAccess {
  std::string url;  // the server's base URL (the `server` option)
  std::string token;
  bool insecure = false;  // skip TLS certificate verification
  std::string ca_file{};  // PEM certificates trusted beside the system's; "" for none
};

}  // namespace orvel
