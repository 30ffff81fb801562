// Builds the cpp-httplib server behind the simulated router and the HTTP
// fakes: plain, or HTTPS with a certificate and key given as PEM texts.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace orvel::sim {

// HTTPS when both PEM texts are given, plain HTTP when both are empty;
// nullptr when the PEM texts do not load.
std::unique_ptr<httplib::Server> MakeHttpServer(const std::string& cert_pem,
                                                const std::string& key_pem);

// Runs `server` on a thread bound to `host`:`port` (0: a free port); returns
// the port, or 0. Waits until it serves, since stopping earlier is a no-op.
int StartHttpServer(httplib::Server& server, std::thread* thread, int port = 0,
                    const std::string& host = "127.0.0.1");

}  // namespace orvel::sim
