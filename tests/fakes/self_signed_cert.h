// A throw-away certificate for TLS fakes: a fresh key and a self-signed
// certificate for 127.0.0.1, made in memory so that no key material lives in
// the tree. Pure function, callable from any thread.
#pragma once

#include <string>

namespace orvel::testing {

struct PemPair {
  std::string cert_pem;
  std::string key_pem;
};

// A P-256 key and a certificate valid for a day, with 127.0.0.1 as its common
// name and IP address. Both texts empty when OpenSSL fails.
PemPair MakeSelfSignedCert();

}  // namespace orvel::testing
