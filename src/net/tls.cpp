/*
 * Builds OpenSSL client sessions that run over a caller's non-blocking socket, with certificate
 * checks and session resumption. NewTlsClient makes a context, creates the session from it, sets
 * the expected name, binds the socket through a custom BIO and last attaches the session cache,
 * all before the handshake. The BIO passes OpenSSL's reads and writes to recv and send and reports
 * a full or empty socket as a retry. Sessions the server issues come back through a callback into
 * the cache slot that the SSL points to.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace orvel {
namespace {

// The descriptor number itself is stored in the BIO's data pointer. Nothing is allocated for it,
// so the BIO has nothing to free and does not close the socket.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int SocketWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::send(SocketOf(bio), data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // The retry flag is what makes OpenSSL report "want write" to the caller, who then polls.
    // Without it a full send buffer would count as a fatal error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
  *written = static_cast<size_t>(n);
  return 1;
}

int SocketRead(BIO* bio, char* data, size_t len, size_t* read) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::recv(SocketOf(bio), data, len, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
  if (n == 0) {
    // End of stream: OpenSSL tells it from an error by errno being clear.
    errno = 0;
    return 0;
  }
  *read = static_cast<size_t>(n);
  return 1;
}

// OpenSSL flushes the BIO after its handshake messages and takes a failure as an error. Nothing is
// buffered here, so a flush has succeeded by definition. Commands not listed answer 0, meaning
// unsupported.
long SocketCtrl(BIO* bio, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = SocketOf(bio);
      return SocketOf(bio);
    default:
      return 0;
  }
}

int SocketCreate(BIO* bio) {
  // A BIO starts out uninitialised, and OpenSSL refuses to read or write through it until this
  // flag is set.
  BIO_set_init(bio, 1);
  return 1;
}

struct BioMethodFree {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

// The method table is built once and never changed afterwards.
const BIO_METHOD* NoSigpipeSocketMethod() {
  // A function-local static, so threads that arrive together build it once. If building fails the
  // null result stays for the life of the process, and AttachSocket reports an error.
  static const std::unique_ptr<BIO_METHOD, BioMethodFree> method = [] {
    std::unique_ptr<BIO_METHOD, BioMethodFree> m(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                     "socket without SIGPIPE"));
    if (m) {
      BIO_meth_set_write_ex(m.get(), SocketWrite);
      BIO_meth_set_read_ex(m.get(), SocketRead);
      BIO_meth_set_ctrl(m.get(), SocketCtrl);
      BIO_meth_set_create(m.get(), SocketCreate);
    }
    return m;
  }();
  return method.get();
}

}  // namespace

void SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }
void SslSessionFree::operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }

namespace {

// The slot of the cache an SSL keeps its new sessions in.
int SlotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

void TlsSessionCache::Attach(SSL_CTX* ctx, SSL* ssl, const std::string& key) {
  // Without a slot the callback could not find its cache, so the connection goes on with a full
  // handshake and keeps no session.
  if (SlotIndex() < 0) return;
  // Only the callback keeps sessions; OpenSSL's own client cache stays empty.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, OnNewSession);
  MutexLock lock(mu_);
  // Creates the slot on first use of the key. Slots are not erased, and map nodes do not move, so
  // the pointer given to the SSL below stays good while the cache lives.
  Slot& slot = slots_[key];
  slot.owner = this;
  // SSL_set_session takes a reference of its own, so a newer session may replace the one in the
  // slot while this connection still uses the old one.
  if (slot.session) SSL_set_session(ssl, slot.session.get());
  SSL_set_ex_data(ssl, SlotIndex(), &slot);
}

int TlsSessionCache::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<Slot*>(SSL_get_ex_data(ssl, SlotIndex()));
  // Returning 0 tells OpenSSL that the reference was not taken, so it releases the session itself.
  // Keeping the pointer and returning 0 would leave it dangling.
  if (slot == nullptr || !SSL_SESSION_is_resumable(session)) return 0;
  MutexLock lock(slot->owner->mu_);
  // Frees the session held before: with several tickets on one connection, the last to arrive is
  // the one offered next time.
  slot->session.reset(session);
  return 1;  // the reference is ours now
}
void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

std::string TakeTlsErrorText() {
  const unsigned long code = ERR_get_error();
  // The rest of the queue goes too, as SSL_get_error looks at it and a stale entry could make a
  // later call on this thread look failed.
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool IsIpAddress(const std::string& host) {
  unsigned char addr[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return true;
  const std::string without_zone = host.substr(0, host.find('%'));
  return inet_pton(AF_INET6, without_zone.c_str(), addr) == 1;
}

bool HasSubjectAltName(const X509* cert) {
  return X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0;
}

bool IsCertificateDateError(long verify_result) {
  return verify_result == X509_V_ERR_CERT_NOT_YET_VALID ||
         verify_result == X509_V_ERR_CERT_HAS_EXPIRED;
}

void ConfigureForSharedUse(SSL_CTX* ctx) {
  // With partial writes a call may return after a record has gone out instead of holding on for
  // the whole buffer. The moving-buffer mode lets a retry pass another pointer, as long as the
  // bytes are the same.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
}

bool AttachSocket(SSL* ssl, int fd, std::string* err) {
  const BIO_METHOD* method = NoSigpipeSocketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    *err = "tls: " + TakeTlsErrorText();
    return false;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // With the same BIO for both directions SSL_set_bio takes over one reference, the one BIO_new
  // gave, so no extra reference is needed.
  SSL_set_bio(ssl, bio, bio);  // the session owns the BIO from here
  return true;
}

bool LoadableCertificates(const std::string& path, std::string* err) {
  // Old errors are cleared first, so that the text taken below belongs to this load.
  ERR_clear_error();
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_load_file(store.get(), path.c_str()) != 1) {
    *err = TakeTlsErrorText();
    return false;
  }
  return true;
}

namespace {

// A client context: TLS 1.2 or later, the peer verified against the system's
// roots and `trust.ca_file` unless `trust.insecure`.
SslCtxPtr NewClientContext(const std::string& host, const TlsTrust& trust, std::string* err) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    *err = "tls: " + TakeTlsErrorText();
    return nullptr;
  }
  ConfigureForSharedUse(ctx.get());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    *err = "tls: " + TakeTlsErrorText();
    return nullptr;
  }
  if (trust.insecure) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  // Refused because OpenSSL reads an empty expected name as "do not check the name", which would
  // accept a certificate issued for another host.
  if (host.empty()) {
    *err = "tls: no server name to verify the certificate against";
    return nullptr;
  }
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    *err = "tls: loading trusted roots: " + TakeTlsErrorText();
    return nullptr;
  }
  // Adds to the store that already has the system's roots; it does not replace them.
  if (!trust.ca_file.empty() &&
      SSL_CTX_load_verify_locations(ctx.get(), trust.ca_file.c_str(), nullptr) != 1) {
    *err = "tls: loading " + trust.ca_file + ": " + TakeTlsErrorText();
    return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// The name the session sends (SNI, never for an address) and, when it
// verifies, the name or address the certificate must hold.
bool SetServerName(SSL* ssl, const std::string& host, bool verify, std::string* err) {
  const bool is_ip = IsIpAddress(host);
  // Server name indication carries DNS names only, so an address is left out and the handshake
  // goes without a name.
  if (!is_ip && !host.empty() && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    *err = "tls: server name: " + TakeTlsErrorText();
    return false;
  }
  if (!verify) return true;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  int ok;
  if (is_ip) {
    // The zone means something only on this machine and is not part of an address in a
    // certificate, so it is cut off before the comparison.
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.substr(0, host.find('%')).c_str());
  } else {
    // With these flags "*.example.org" can match but "w*.example.org" cannot, and the subject's
    // common name is ignored even when the certificate has no alternative names.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  if (ok != 1) {
    *err = "tls: server name: " + TakeTlsErrorText();
    return false;
  }
  return true;
}

}  // namespace

SslPtr NewTlsClient(int fd, const std::string& host, const TlsTrust& trust, std::string* err,
                    const TlsResumption* resumption) {
  ERR_clear_error();
  SslCtxPtr ctx = NewClientContext(host, trust, err);
  if (!ctx) return nullptr;
  SslPtr ssl(SSL_new(ctx.get()));  // holds its own reference to the context
  if (!ssl) {
    *err = "tls: " + TakeTlsErrorText();
    return nullptr;
  }
  SSL_set_connect_state(ssl.get());
  if (!SetServerName(ssl.get(), host, !trust.insecure, err)) return nullptr;
  if (!AttachSocket(ssl.get(), fd, err)) return nullptr;
  // Done before the handshake because the old session is offered in its first message. The context
  // was made for this connection alone, so the callback set on it touches no other.
  if (resumption != nullptr && resumption->cache != nullptr) {
    resumption->cache->Attach(ctx.get(), ssl.get(), resumption->key);
  }
  return ssl;
}

}  // namespace orvel
