// The HTTP client against peers that try to take the request body elsewhere,
// to make it hold unbounded memory, or to talk old TLS; and its trust store.
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/scoped_env.h"
#include "net/http_client.h"
#include "sim/http_server.h"
#include "sim/openssl_ptr.h"
#include "sim/test_certs.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A loopback HTTP(S) server that answers every request with `handler` and
// records the paths asked for.
class Peer {
 public:
  // Without a certificate both PEM strings are empty and Origin() says "http"; with one the same
  // class serves TLS. A server that could not be made is not reported here: Start returns false
  // for it.
  explicit Peer(const sim::TestCert* cert = nullptr)
      : tls_(cert != nullptr),
        server_(sim::MakeHttpServer(cert ? cert->CertPem() : "", cert ? cert->KeyPem() : "")) {}
  ~Peer() {
    // The server has to stop before the join: the thread runs its accept loop, so joining first
    // would wait for ever. A Peer whose Start failed early has no joinable thread.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Valid only for a Peer made with a certificate, because the downcast is unchecked. Change the
  // context before Start, so that every handshake sees the change.
  SSL_CTX* ssl_context() const {
    return static_cast<httplib::SSLServer*>(server_.get())->ssl_context();
  }

  bool Start(Handler handler) {
    if (!server_) return false;
    // Takes `handler` by value, so the caller's lambda may be a temporary; but what that lambda
    // captured by reference must outlive the Peer. Tests therefore declare such variables before
    // their Peer, which is then destroyed, and its thread joined, first.
    const auto record = [this, handler](const httplib::Request& req, httplib::Response& res) {
      {
        // The request is recorded before it is answered, so a client that holds an answer finds
        // its request in Seen(). The lock is released before the handler runs: a slow or endless
        // answer must not block Seen() or other requests.
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(req.method + " " + req.path);
      }
      handler(req, res);
    };
    // GET is needed beside POST because a 301, 302 or 303 turns the client's POST into a GET.
    server_->Get(".*", record);
    server_->Post(".*", record);
    port_ = sim::StartHttpServer(*server_, &thread_);
    return port_ > 0;
  }

  // Meaningful only after Start succeeded; until then the port is 0. The host is the numeric
  // address, so the certificate is matched against an IP address entry and not a DNS name.
  std::string Origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  // Returns a copy made under the lock, since server threads may append while the test compares.
  std::vector<std::string> Seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// EXPECT and not ASSERT, as a fatal assertion can only be used in a function returning void. The
// result may thus be null, and callers assert on it before use.
std::unique_ptr<sim::TestCert> MakeCert(const sim::TestCertNames& names = {}) {
  std::string err;
  auto cert = sim::TestCert::Create(names, &err);
  EXPECT_TRUE(cert) << err;
  return cert;
}

// --- Redirects ---------------------------------------------------------------

TEST(HttpClientRedirectTest, NeverToPlainHttpAndBodiesStayWhereTheyMust) {
  const auto cert = MakeCert();
  ASSERT_TRUE(cert);
  // "/start" redirects as the current case says; "/landing" answers.
  struct Redirect {
    int status;
    std::string location;
  };
  // Guards `redirect`, which the test thread rewrites for each case while server threads read it.
  std::mutex mu;
  Redirect redirect;
  // The landing echoes method and body, so one string shows what the redirect did: "POST:secret"
  // when the body was repeated, "GET:" when it was dropped.
  const Handler handler = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/landing") {
      res.set_content(req.method + ":" + req.body, "text/plain");
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    res.status = redirect.status;
    res.set_header("Location", redirect.location);
  };
  // Two TLS peers with one certificate differ in nothing but the port, so a redirect from one to
  // the other tests that the port counts as part of the origin.
  Peer tls_a(cert.get()), tls_b(cert.get()), plain(nullptr);
  ASSERT_TRUE(tls_a.Start(handler));
  ASSERT_TRUE(tls_b.Start(handler));
  ASSERT_TRUE(plain.Start(handler));
  const std::string a = tls_a.Origin(), b = tls_b.Origin(), p = plain.Origin();
  const std::string b_port = b.substr(b.rfind(':'));

  struct Case {
    std::string from;  // origin of /start
    int status;
    std::string location;
    BodyRedirects policy;
    std::string answer;  // the landing's answer, or "" when refused
  } cases[] = {
      // Down from https to http: never, whatever the status or the policy.
      {a, 307, p + "/landing", BodyRedirects::kAnyOrigin, ""},
      {a, 302, p + "/landing", BodyRedirects::kAnyOrigin, ""},
      {a, 301, "http://127.0.0.1" + p.substr(p.rfind(':')) + "/landing", BodyRedirects::kAnyOrigin,
       ""},
      // A body that holds a secret stays at its origin.
      {a, 307, b + "/landing", BodyRedirects::kSameOrigin, ""},
      {a, 308, "//127.0.0.1" + b_port + "/landing", BodyRedirects::kSameOrigin, ""},
      {p, 307, a + "/landing", BodyRedirects::kSameOrigin, ""},
      {a, 307, "/landing", BodyRedirects::kSameOrigin, "POST:secret"},
      {a, 308, a + "/landing", BodyRedirects::kSameOrigin, "POST:secret"},
      {a, 307, "https://LOCALHOST" + a.substr(a.rfind(':')) + "/landing",
       BodyRedirects::kSameOrigin, ""},
      // Without a secret in the body, or without the body, as before.
      {a, 307, b + "/landing", BodyRedirects::kAnyOrigin, "POST:secret"},
      {a, 303, b + "/landing", BodyRedirects::kSameOrigin, "GET:"},
      {p, 302, a + "/landing", BodyRedirects::kSameOrigin, "GET:"},
      {p, 307, a + "/landing", BodyRedirects::kAnyOrigin, "POST:secret"},
  };
  HttpClientSettings settings;
  // The peers' certificate is self-signed. With its check off, a failed case can only come from
  // the redirect rules, not from the handshake.
  settings.insecure = true;
  settings.timeout = 20s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " " + std::to_string(c.status) + " -> " + c.location);
    {
      std::lock_guard<std::mutex> lock(mu);
      redirect = {c.status, c.location};
    }
    // The 1 is the request to /start, which each case sends. In the first case nothing was seen
    // before, so this is 1: a refusal leaves the total at 1 and a followed redirect makes it 2.
    // Summing over all three peers catches a request that lands at the wrong one.
    const size_t landed_before =
        tls_a.Seen().size() + tls_b.Seen().size() + plain.Seen().size() + 1;
    // A new client for each case, so that no open connection or cookie from an earlier one affects
    // the outcome.
    HttpClient client(settings);
    HttpResponse response;
    std::string err;
    const bool ok =
        client.Post(c.from + "/start", "secret", "text/plain", &response, &err, c.policy);
    const size_t requests = tls_a.Seen().size() + tls_b.Seen().size() + plain.Seen().size();
    if (c.answer.empty()) {
      EXPECT_FALSE(ok);
      // The word tells a redirect turned down by policy from a transfer that failed for another
      // reason, such as a connection error or the time limit.
      EXPECT_THAT(err, HasSubstr("refused"));
      EXPECT_EQ(requests, landed_before) << "the redirect was followed";
    } else {
      ASSERT_TRUE(ok) << err;
      EXPECT_EQ(response.body, c.answer);
      EXPECT_EQ(requests, landed_before + 1);
    }
  }
}

// --- Memory ------------------------------------------------------------------

TEST(HttpClientLimitTest, AnswerBeyondTheLimitFailsAtOnceWhateverTheTimeLimit) {
  // 256 * 1024 is 262144, the number the error text below must contain.
  constexpr size_t kLimit = 256 * 1024;
  // Written by the server's threads and read by the test, hence atomic. Both are declared before
  // the Peer, whose handler holds references to them.
  std::atomic<size_t> endless_sent{0};
  std::atomic<bool> stopping{false};
  Peer peer;
  ASSERT_TRUE(peer.Start([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/half") {
      res.set_content(std::string(kLimit / 2, 'h'), "text/plain");
    } else if (req.path == "/huge") {
      // The length is declared up front: 64 * 256 KiB is 16 MiB, far above the limit.
      res.set_content_provider(64 * kLimit, "text/plain",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // `length` is what remains of the declared size, so the last
                                 // chunk is cut to fit and the total is not exceeded.
                                 const std::string chunk(std::min<size_t>(length, 65536), 'x');
                                 (void)offset;
                                 return sink.write(chunk.data(), chunk.size());
                               });
    } else if (req.path == "/endless") {
      // Bounded for the test's sake at far beyond the limit.
      res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        // Returning false ends the stream. The cap is 256 * 256 KiB, or 64 MiB, so a client that
        // ignored its limit would fail the test instead of filling memory without end.
        if (stopping || endless_sent > 256 * kLimit) return false;
        const std::string chunk(65536, 'e');
        // Counted before the write, so a chunk the client no longer accepts is included. The total
        // can pass the cap by one chunk, which is why reaching the cap fails the check below.
        endless_sent += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      });
    } else if (req.path == "/headers") {
      // 400 values of 1000 bytes make 400000 bytes, above 262144, while the body is only five
      // bytes. This case fails only if headers count towards the limit.
      for (int i = 0; i < 400; ++i)
        res.set_header("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
      res.set_content("small", "text/plain");
    }
  }));
  HttpClientSettings settings;
  settings.max_answer_bytes = kLimit;  // and no time limit
  HttpClient client(settings);
  HttpResponse response;
  std::string err;
  ASSERT_TRUE(client.Post(peer.Origin() + "/half", "{}", "application/json", &response, &err))
      << err;
  EXPECT_EQ(response.body.size(), kLimit / 2);
  // One client and one response serve all three paths, so each failure also has to leave the
  // handle fit for the next exchange.
  for (const std::string path : {"/huge", "/endless", "/headers"}) {
    SCOPED_TRACE(path);
    err.clear();
    EXPECT_FALSE(client.Post(peer.Origin() + path, "{}", "application/json", &response, &err));
    EXPECT_EQ(err, "answer larger than 262144 bytes");
    // `response` still held the 131072 bytes of /half when the loop began. Empty here means that
    // neither the older body nor the part received before the cut is handed out.
    EXPECT_EQ(response.body, "");
  }
  // Staying under the cap shows that the client broke the connection: the provider ended because
  // its write failed, not because it had sent all it was allowed to.
  EXPECT_LT(endless_sent.load(), 256 * kLimit);
  stopping = true;
  // The client still works after a cut-off answer.
  ASSERT_TRUE(client.Post(peer.Origin() + "/half", "{}", "application/json", &response, &err))
      << err;
}

// Cookie names in a Cookie header.
std::vector<std::string> CookieNames(const std::string& header) {
  // For "sid=s1; c1_0=v" the pieces are "sid=s1" and " c1_0=v"; the leading blank is skipped and
  // the names are "sid" and "c1_0". An empty header gives no names.
  std::vector<std::string> names;
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    const std::string pair = header.substr(start, end - start);
    const size_t first = pair.find_first_not_of(' ');
    // For a piece without '=' find gives npos, the count becomes huge and substr stops at the end,
    // so the whole piece is taken as the name.
    if (first != std::string::npos) names.push_back(pair.substr(first, pair.find('=') - first));
    start = end + 1;
  }
  return names;
}

TEST(HttpClientLimitTest, CookieStoreStaysBoundedAndKeepsWhatWasSetLast) {
  // Guards the three variables below, which the handler uses on server threads and the test
  // changes and reads between requests.
  std::mutex mu;
  int answer = 0;
  int per_answer = 0;
  std::vector<std::string> received;  // the Cookie header of each request
  Peer peer;
  ASSERT_TRUE(peer.Start([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    // Stored before this answer sets anything: the header of request n shows what the store kept
    // after answer n - 1. To see the effect of an answer, the test has to post once more.
    received.push_back(req.get_header_value("Cookie"));
    ++answer;
    // On "/" only the first answer sets the session cookie, which makes it the oldest in the
    // store. On "/renew" every answer sets it again and so makes it recent.
    if (answer == 1 || req.path == "/renew") {
      res.set_header("Set-Cookie", "sid=s" + std::to_string(answer));
    }
    // Small values: curl sends at most 8 KB of cookies per request.
    for (int i = 0; i < per_answer; ++i) {
      // The answer's number is part of the name, so each answer adds new cookies instead of
      // replacing those of an earlier one.
      res.set_header("Set-Cookie", "c" + std::to_string(answer) + "_" + std::to_string(i) + "=v");
    }
    res.set_content("{}", "application/json");
  }));
  const auto post = [&](HttpClient& client, const std::string& path) {
    HttpResponse response;
    std::string err;
    ASSERT_TRUE(client.Post(peer.Origin() + path, "{}", "application/json", &response, &err))
        << err;
  };
  const auto last = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return CookieNames(received.back());
  };
  const auto set_per_answer = [&](int n) {
    std::lock_guard<std::mutex> lock(mu);
    per_answer = n;
  };

  HttpClient client(HttpClientSettings{});
  // A few cookies: the session stays.
  set_per_answer(3);
  // The eighth request carries the cookies of seven answers: 3 * 7 plus "sid" is 22, well under
  // the bound of 50, so nothing may have been dropped, not even the oldest.
  for (int i = 0; i < 8; ++i) post(client, "/");
  std::vector<std::string> names = last();
  EXPECT_EQ(names.size(), 1 + 3 * 7u);
  EXPECT_THAT(names, ::testing::Contains("sid"));

  // A flood that renews the session with every answer keeps it, and the store
  // never holds more than the bound.
  set_per_answer(40);
  // The store enters the loop with 25 cookies, and the first answer adds 40 more. Without eviction
  // the second request would already offer 65.
  for (int i = 0; i < 10; ++i) {
    post(client, "/renew");
    names = last();
    EXPECT_LE(names.size(), kMaxCookies);
  }
  // One more request shows what the tenth answer left: its 40 cookies, the renewed "sid" and 9
  // older ones fill the 50 places.
  post(client, "/renew");
  names = last();
  EXPECT_EQ(names.size(), kMaxCookies);
  EXPECT_THAT(names, ::testing::Contains("sid"));
  // Those of the latest answer are all there.
  std::string latest;
  {
    std::lock_guard<std::mutex> lock(mu);
    // `answer` already counts the request just made, whose cookies have not been sent back yet.
    // After 8 + 11 = 19 requests the latest set is "c18_". The underscore keeps a prefix such as
    // "c1_" from matching "c18_0".
    latest = "c" + std::to_string(answer - 1) + "_";
  }
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [&](const std::string& n) { return n.starts_with(latest); }),
            40);
}

// --- TLS ---------------------------------------------------------------------

TEST(HttpClientTlsTest, ServerOfferingNothingNewerThanTls11IsRefused) {
  sim::TestCertNames rsa;
  // AES128-SHA, the one cipher offered below, uses RSA key exchange, which needs an RSA key in the
  // certificate.
  rsa.rsa_key = true;
  const auto cert = MakeCert(rsa);
  ASSERT_TRUE(cert);
  // The TLS 1.2 round is the control: with the same key and cipher it succeeds, so the refusal in
  // the first round is due to the protocol version alone.
  for (const int max_version : {TLS1_1_VERSION, TLS1_2_VERSION}) {
    Peer peer(cert.get());
    // A key exchange that TLS 1.1 still allows under the default security level.
    ASSERT_EQ(SSL_CTX_set_max_proto_version(peer.ssl_context(), max_version), 1);
    ASSERT_EQ(SSL_CTX_set_cipher_list(peer.ssl_context(), "AES128-SHA:@SECLEVEL=0"), 1);
    ASSERT_TRUE(peer.Start([](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    }));
    HttpClientSettings settings;
    settings.insecure = true;
    settings.timeout = 20s;
    HttpClient client(settings);
    HttpResponse response;
    std::string err;
    const bool ok = client.Post(peer.Origin() + "/", "{}", "application/json", &response, &err);
    EXPECT_EQ(ok, max_version == TLS1_2_VERSION) << max_version << " " << err;
    // A refused version ends the handshake, so the request must not have reached the server.
    EXPECT_EQ(peer.Seen().size(), ok ? 1u : 0u);
  }
}

// Where the certificate is trusted from, and whether it must be.
TEST(HttpClientTlsTest, CertificateAndHostCheckedUnlessInsecure) {
  const auto cert = MakeCert();
  ASSERT_TRUE(cert);
  sim::TestCertNames other_host;
  other_host.dns = {"elsewhere.test"};
  other_host.ips = {};
  const auto misnamed = MakeCert(other_host);
  ASSERT_TRUE(misnamed);
  // A hashed directory as OpenSSL reads it: <subject hash>.0.
  const std::filesystem::path dir = std::filesystem::path(cert->dir()) / "hashed";
  std::filesystem::create_directory(dir);
  {
    const sim::FilePtr f(std::fopen(cert->cert_path().c_str(), "r"));
    ASSERT_NE(f, nullptr);
    const sim::X509Ptr x509(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(x509, nullptr);
    char name[16];
    // OpenSSL looks an issuer up by the hash of its subject name, in eight hex digits, with ".0"
    // for the first file of that hash. The certificate is self-signed, so its own subject is the
    // issuer's. Name and terminator take 11 of the 16 bytes.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x509.get()));
    std::filesystem::copy_file(cert->cert_path(), dir / name);
  }
  const std::optional<std::string> none;
  // The misnamed certificate is trusted through its own file in one case, which leaves the host
  // name as the only reason to refuse it.
  const struct {
    const char* name;
    const sim::TestCert* served;
    std::optional<std::string> cert_file, cert_dir;
    bool insecure;
    bool ok;
  } cases[] = {
      {"unknown issuer", cert.get(), none, none, false, false},
      {"unknown issuer, insecure", cert.get(), none, none, true, true},
      {"trusted through SSL_CERT_FILE", cert.get(), cert->cert_path(), none, false, true},
      {"trusted through SSL_CERT_DIR", cert.get(), none, dir.string(), false, true},
      {"trusted, other host name", misnamed.get(), misnamed->cert_path(), none, false, false},
      {"other host name, insecure", misnamed.get(), none, none, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.served);
    ASSERT_TRUE(peer.Start([](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    }));
    // Set before the client exists and held until the exchange is over, so the client sees these
    // values at construction and while connecting.
    const fakes::ScopedEnv env({{"SSL_CERT_FILE", c.cert_file}, {"SSL_CERT_DIR", c.cert_dir}});
    HttpClientSettings settings;
    settings.insecure = c.insecure;
    settings.timeout = 20s;
    HttpClient client(settings);
    HttpResponse response;
    std::string err;
    EXPECT_EQ(client.Post(peer.Origin() + "/", "{}", "application/json", &response, &err), c.ok)
        << err;
    if (c.ok) {
      EXPECT_EQ(response.body, "ok");
    } else {
      EXPECT_THAT(err, HasSubstr("certificate"));
      // The check belongs to the handshake: a request seen here would mean that the body went to a
      // peer not yet accepted.
      EXPECT_THAT(peer.Seen(), ::testing::IsEmpty());
    }
  }
}

// With pins the key alone decides, and libcurl checks it even where it
// checks nothing else; a refused certificate names its own key's pin.
TEST(HttpClientTlsTest, APinnedKeyDecidesAloneAndARefusalNamesThePresentedKey) {
  const sim::TestCertNames ca_names = sim::OnlyCommonName("orvel test CA");
  const auto ca = MakeCert(ca_names);
  ASSERT_TRUE(ca);
  // Used both self-signed and issued by the CA. The first fails on chain and name, the second on
  // the name only, so the pinned cases show that neither is looked at.
  sim::TestCertNames elsewhere;
  elsewhere.dns = {"router.lan"};
  elsewhere.ips = {};
  std::string err;
  const auto issued = sim::TestCert::CreateSignedBy(*ca, {}, &err);
  ASSERT_TRUE(issued) << err;
  const auto issued_misnamed = sim::TestCert::CreateSignedBy(*ca, elsewhere, &err);
  ASSERT_TRUE(issued_misnamed) << err;
  const auto self_signed = MakeCert(elsewhere);
  const auto unrelated = MakeCert();
  ASSERT_TRUE(self_signed && unrelated);
  const std::string own = self_signed->Pin();
  const std::string wrong = unrelated->Pin();
  ASSERT_EQ(own.substr(0, 8), "sha256//");
  // With equal keys the wrong-pin cases would succeed and prove nothing.
  ASSERT_NE(own, wrong);

  // Wrong pins are tried against certificates that would otherwise pass, by `insecure` or by a
  // trusted chain and name: a pin has to be able to refuse what the other rules accept.
  const struct {
    const char* name;
    const sim::TestCert* served;
    std::string pins;
    bool insecure;
    bool trust_ca;
    bool name_refused_key;
    std::string error;  // empty: the exchange succeeds
  } cases[] = {
      {"self-signed, misnamed, pinned", self_signed.get(), own, false, false, true, ""},
      {"one of two pins", self_signed.get(), wrong + ";" + own, false, false, true, ""},
      {"wrong pin", self_signed.get(), wrong, false, false, true, "pinned public key"},
      {"wrong pin, insecure", self_signed.get(), wrong, true, false, true, "pinned public key"},
      {"trusted chain and name, wrong pin", issued.get(), wrong, false, true, true,
       "pinned public key"},
      {"trusted chain and name, no pin", issued.get(), "", false, true, true, ""},
      {"self-signed, no pin", self_signed.get(), "", false, false, true, "certificate"},
      {"trusted chain, misnamed, no pin", issued_misnamed.get(), "", false, true, true,
       "subject name"},
      {"self-signed, no pin, insecure", self_signed.get(), "", true, false, true, ""},
      {"self-signed, no pin, not asked to name", self_signed.get(), "", false, false, false,
       "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.served);
    ASSERT_TRUE(peer.Start([](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    }));
    const fakes::ScopedEnv env(
        {{"SSL_CERT_FILE", c.trust_ca ? std::optional(ca->cert_path()) : std::nullopt},
         {"SSL_CERT_DIR", std::nullopt}});
    HttpClientSettings settings;
    settings.insecure = c.insecure;
    settings.pinned_public_keys = c.pins;
    settings.name_refused_key = c.name_refused_key;
    settings.timeout = 20s;
    HttpClient client(settings);
    HttpResponse response;
    std::string error;
    const bool ok = client.Post(peer.Origin() + "/", "{}", "application/json", &response, &error);
    EXPECT_EQ(ok, c.error.empty()) << error;
    if (ok) {
      EXPECT_EQ(response.body, "ok");
      continue;
    }
    EXPECT_THAT(error, HasSubstr(c.error));
    // The pin named is that of the key the peer presented, not the configured one; in the
    // wrong-pin cases the two differ.
    const std::string named = " (the certificate's pin: " + c.served->Pin() + ")";
    if (c.name_refused_key) {
      EXPECT_THAT(error, ::testing::EndsWith(named));
    } else {
      // The prefix must be absent altogether, so that no pin slips into the message when none was
      // asked for.
      EXPECT_THAT(error, ::testing::Not(HasSubstr("sha256//")));
    }
    EXPECT_THAT(peer.Seen(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace orvel
