// The simulator's keys and certificates kept in a folder of the user's
// (--keys-dir), so that a restarted simulator presents the same router pin
// and the same server certificate, and trial instances set up against it
// stay valid. The folder is made private (0700) when missing; one that is a
// symbolic link, another user's, or open to others is refused, as are kept
// files that no longer fit (expired, not naming the address, a key that is
// not the certificate's): the message says which to remove. main only.
#pragma once

#include <memory>
#include <string>

#include "sim/test_certs.h"

namespace orvel::sim {

// The kept pair named `role` ("router", "server": DIR/ROLE-key.pem, mode
// 0600, and DIR/ROLE-cert.pem, 0644), made with `names` when neither file
// is there. `address` must be among a kept certificate's names unless
// empty. *made tells whether it was made now. Nullptr with the reason in
// *err.
std::unique_ptr<sim::TestCert> KeptCert(const std::string& dir, const std::string& role,
                                        const sim::TestCertNames& names, const std::string& address,
                                        bool* made, std::string* err);

// Makes `dir` (0700) when it is missing; false with the reason in *err when
// it cannot hold private keys.
bool PrepareKeysDir(const std::string& dir, std::string* err);

}  // namespace orvel::sim
