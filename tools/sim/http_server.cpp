/*
 * Makes a plain or TLS cpp-httplib server and runs it on a thread of its own. StartHttpServer
 * binds on the calling thread, so the port is known before the accept loop starts. That loop holds
 * the server by reference: the server must outlive the thread, which the caller stops and joins.
 */
#include "sim/http_server.h"

#include <httplib.h>
#include <openssl/pem.h>

#include "sim/openssl_ptr.h"

namespace orvel::sim {

std::unique_ptr<httplib::Server> MakeHttpServer(const std::string& cert_pem,
                                                const std::string& key_pem) {
  // One text without the other goes on to the TLS path, where the empty one fails to parse and
  // gives nullptr.
  if (cert_pem.empty() && key_pem.empty()) {
    auto server = std::make_unique<httplib::Server>();
    // Headers and body go out in separate writes; without this each answer
    // waits for a delayed acknowledgement.
    server->set_tcp_nodelay(true);
    return server;
  }
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), cert_pem.size()));
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), key_pem.size()));
  if (!cert_bio || !key_bio) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return nullptr;
  // The server's SSL context takes its own references.
  auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server->is_valid()) return nullptr;
  server->set_tcp_nodelay(true);
  return server;
}

int StartHttpServer(httplib::Server& server, std::thread* thread, int port,
                    const std::string& host) {
  if (port == 0) {
    port = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    port = 0;
  }
  if (port <= 0) return 0;
  *thread = std::thread([&server] { server.listen_after_bind(); });
  // Gives up after 2000 sleeps of 1 ms, at least two seconds. A 0 returned after this loop leaves
  // *thread joinable, unlike a failed bind.
  for (int i = 0; i < 2000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server.is_running() ? port : 0;
}

}  // namespace orvel::sim
