// orvel-floor: the least a program can do to send what the agent sends, as
// the yardstick of bench/run. It logs into the router once, then on every
// tick makes the agent's five router calls (the same bodies, one kept-alive
// libcurl handle with its cookies) and writes one masked WebSocket text frame
// of the agent's sample size on one connection. It parses nothing, builds no
// sample and never reconnects; it runs until it is killed.
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The defaults let a run name only the two URLs. ParseArgs overwrites these fields and then checks
// ranges, so an Args it returns has non-empty URLs and more than 16 sample bytes.
struct Args {
  std::string router;
  std::string server;
  std::string user = "admin";
  std::string password = "tulip";
  std::string token = "481203";
  double interval = 5;
  size_t sample_bytes = 400;
  bool insecure = false;
};

// Options are read strictly as name and value pairs, so even -insecure needs a value, and only the
// exact word true turns it on. An unknown name rejects the whole command line. A repeated option
// keeps its last value.
std::optional<Args> ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "-orvel-url") {
      a.router = v;
    } else if (k == "-server") {
      a.server = v;
    } else if (k == "-orvel-user") {
      a.user = v;
    } else if (k == "-orvel-pwd") {
      a.password = v;
    } else if (k == "-token") {
      a.token = v;
    } else if (k == "-interval") {
      a.interval = std::atof(v.c_str());
    } else if (k == "-sample-bytes") {
      a.sample_bytes = std::strtoul(v.c_str(), nullptr, 10);
    } else if (k == "-insecure") {
      a.insecure = v == "true";
    } else {
      return std::nullopt;
    }
  }
  // Text that is not a number reads as 0 from atof and strtoul, so this range check turns it away
  // too. The lower bound on sample_bytes also keeps the subtraction of 13 in Frame from wrapping
  // around.
  if (a.router.empty() || a.server.empty() || a.interval <= 0 || a.sample_bytes <= 16) {
    return std::nullopt;
  }
  return a;
}

// Gives lowercase hex, two characters for each digest byte, so the 16 bytes of an MD5 digest
// become 32 characters.
std::string Md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", d[i]);
    out += hex;
  }
  return out;
}

std::string Base64(const std::string& s) {
  // Every started group of 3 input bytes becomes 4 characters, and EVP_EncodeBlock adds a closing
  // NUL, hence the + 1. An input of 12 bytes gets a buffer of 17, and the resize to the returned
  // length leaves 16.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), s.size());
  out.resize(n);
  return out;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl may deliver one answer in several pieces, so each is appended and Post clears the string
// beforehand. Returning anything but the full byte count would make libcurl abort the transfer.
size_t KeepBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The handle holds raw pointers to body_ and to the header list, so a Router has to stay where it
// was built: moving it would leave libcurl writing into the old object's body_.
class Router {
 public:
  explicit Router(const Args& a) : curl_(curl_easy_init()), base_(a.router) {
    CURL* c = curl_.get();
    headers_.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // An empty proxy string makes libcurl ignore proxy environment variables as well, so requests
    // go straight to the router.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // An empty file name reads no cookies but switches on the cookie engine, which is what carries
    // the login's cookies into the later calls.
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body_);
    if (a.insecure) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }

  // True means only that the transfer completed. An HTTP error status still counts as success, so
  // a caller that cares about the outcome has to look at body(), which holds the latest answer
  // until the next Post.
  bool Post(const char* path, const std::string& body) {
    const std::string url = base_ + path;
    body_.clear();
    curl_easy_setopt(curl_.get(), CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer without copying the text, so body must outlive the perform call
    // below.
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    return curl_easy_perform(curl_.get()) == CURLE_OK;
  }
  const std::string& body() const { return body_; }

 private:
  std::unique_ptr<CURL, CurlFree> curl_;
  std::unique_ptr<curl_slist, SlistFree> headers_;
  std::string base_;
  std::string body_;
};

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// One report channel: the upgrade, then frames written and never read.
class Channel {
 public:
  // SSL_set_fd leaves ownership of the descriptor with the caller, so it is closed here for plain
  // and TLS connections alike, including after an Open that failed halfway.
  ~Channel() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Open(const Args& a) {
    const bool tls = a.server.rfind("https://", 0) == 0;
    std::string rest = a.server.substr(tls ? 8 : 7);
    rest = rest.substr(0, rest.find('/'));
    const size_t colon = rest.rfind(':');
    const std::string host = rest.substr(0, colon);
    const std::string port =
        colon == std::string::npos ? (tls ? "443" : "80") : rest.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    fd_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = fd_ >= 0 && ::connect(fd_, res->ai_addr, res->ai_addrlen) == 0;
    freeaddrinfo(res);
    if (!connected) return false;
    if (tls) {
      ctx_.reset(SSL_CTX_new(TLS_client_method()));
      ssl_.reset(SSL_new(ctx_.get()));
      SSL_set_fd(ssl_.get(), fd_);
      if (SSL_connect(ssl_.get()) != 1) return false;
    }
    const std::string request = "GET /api/clients/report?token=" + a.token +
                                " HTTP/1.1\r\nHost: " + rest +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!Write(request.data(), request.size())) return false;
    std::string head;
    char buf[512];
    while (head.find("\r\n\r\n") == std::string::npos) {
      // ssl_ is set only for https, so it selects the transport here and in Write. The loop goes
      // on until the blank line that ends the answer's headers, and a closed connection or read
      // error before that fails Open.
      const int n = ssl_ ? SSL_read(ssl_.get(), buf, sizeof buf) : ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      head.append(buf, n);
    }
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }

  // One call may take only part of the data, so the loop advances until all n bytes are gone.
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a fatal SIGPIPE.
  bool Write(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ssl_ ? SSL_write(ssl_.get(), p, n) : ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= w;
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// A masked text frame whose payload is `bytes` long: a JSON object padded
// to the size, ending in a line feed like the agent's samples.
std::string Frame(size_t bytes, uint64_t* rng) {
  // The fixed text around the padding takes 13 bytes, 10 before and 3 after, so 400 bytes means
  // 387 times 'x'.
  std::string payload = "{\"floor\":\"" + std::string(bytes - 13, 'x') + "\"}\n";
  *rng ^= *rng << 13;
  *rng ^= *rng >> 7;
  *rng ^= *rng << 17;
  unsigned char mask[4];
  // The generator advances once per frame through the caller's state, so successive frames get
  // different masks.
  std::memcpy(mask, rng, 4);
  std::string f;
  // The final-fragment bit together with the text opcode: the whole message is one frame.
  f += static_cast<char>(0x81);
  if (bytes < 126) {
    f += static_cast<char>(0x80 | bytes);
  } else {
    // 126 announces a 16-bit length, high byte first. For 400 the two bytes are 1 and 144, and
    // with the mask the header comes to 8 bytes.
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(bytes >> 8);
    f += static_cast<char>(bytes & 0xff);
  }
  f.append(reinterpret_cast<char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Args> args = ParseArgs(argc, argv);
  // Frame writes no length form beyond 16 bits, so larger samples are refused here.
  if (!args || args->sample_bytes > 65535) {
    std::fputs(
        "usage: orvel-floor -orvel-url URL -server URL [-interval S] [-sample-bytes N]\n"
        "  [-orvel-user U] [-orvel-pwd P] [-token T] [-insecure true]\n",
        stderr);
    return 2;
  }
  const Args& a = *args;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Router router(a);
  const std::string login = "{\"pass\":\"" + Base64("pfix_73" + a.password) + "\",\"passwd\":\"" +
                            Md5Hex(a.password) +
                            "\",\"remember_password\":\"true\",\"username\":\"" + a.user + "\"}";
  // Post alone cannot tell a refused login from an accepted one, so the answer's text decides.
  if (!router.Post("/Action/login", login) ||
      router.body().find("\"Result\":10000") == std::string::npos) {
    std::fputs("orvel-floor: login failed\n", stderr);
    return 1;
  }
  Channel channel;
  if (!channel.Open(a)) {
    std::fputs("orvel-floor: the report channel did not open\n", stderr);
    return 1;
  }
  const std::vector<std::string> calls = {
      R"({"action":"show","func_name":"sysstat","param":{"TYPE":"verinfo,cpu,memory,stream,cputemp"}})",
      R"({"action":"show","func_name":"homepage","param":{"TYPE":"sysstat,ac_status"}})",
      R"({"action":"show","func_name":"hardwareinfo"})",
      R"({"action":"show","func_name":"monitor_iface","param":{"TYPE":"iface_check,iface_stream"}})",
      R"({"action":"show","func_name":"disk_mgmt","param":{"TYPE":"data"}})",
  };
  // The final | 1 keeps the state from being zero, a value the xor shifts in Frame could never
  // leave.
  uint64_t rng = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull | 1;
  const long step = static_cast<long>(a.interval * 1e9);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    next.tv_nsec += step;
    // Carries whole seconds out of tv_nsec, since clock_nanosleep rejects a value of a billion or
    // more.
    next.tv_sec += next.tv_nsec / 1'000'000'000;
    next.tv_nsec %= 1'000'000'000;
    // The deadline is absolute, so a sleep cut short by a signal resumes toward the same moment,
    // and time spent on the calls does not add up as drift.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
    // Results are ignored, so a failed router call does not end the run, while a failed channel
    // write does.
    for (const std::string& call : calls) router.Post("/Action/call", call);
    const std::string frame = Frame(a.sample_bytes, &rng);
    if (!channel.Write(frame.data(), frame.size())) {
      std::fputs("orvel-floor: the report channel failed\n", stderr);
      return 1;
    }
    // Like the agent's ticker: a late loop keeps one tick, the rest are dropped.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ns = [](const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
    // Moving in whole steps keeps ticks on the original grid. With a 5 s step, a deadline of 100
    // and a clock at 117, next stops at 115 and the top of the loop then waits for 120.
    while (ns(next) + step < ns(now)) {
      next.tv_nsec += step;
      next.tv_sec += next.tv_nsec / 1'000'000'000;
      next.tv_nsec %= 1'000'000'000;
    }
  }
}
