/*
 * Turns the command line into a SimOptions. ParseSimOptions builds two tables over a local
 * SimOptions, one for options that take a value and one for plain flags, then walks the arguments
 * once and writes through pointers into that local. Rules that span several options are checked
 * after the walk, so the order of options does not matter to them. The caller's struct is written
 * only at the very end, when all checks have passed.
 */
#include "sim_options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

namespace orvel::sim {
namespace {

// from_chars takes no leading space or "+", and the text must be used up whole: "5x" stops at "x"
// and is refused, as are "" and a number too large for an int.
std::optional<int> NonNegativeInt(const std::string& text) {
  int v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// Seconds with a fraction, as milliseconds; at most a day.
std::optional<std::chrono::milliseconds> Seconds(const std::string& text) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Written as !(v >= 0) so that "nan", which from_chars accepts, is refused too: every ordered
  // comparison with it is false. "inf" falls to the upper bound.
  if (ec != std::errc() || ptr != text.data() + text.size() || !(v >= 0) || v > 86400) {
    return std::nullopt;
  }
  // Rounded to the nearest millisecond: "0.25" gives 250, while "0.0004" gives 0. The bound above
  // keeps the product within 86,400,000.
  return std::chrono::milliseconds(std::llround(v * 1000));
}

}  // namespace

bool IsLoopback(const std::string& address) {
  in_addr a{};
  return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Nothing ties this text to the tables in ParseSimOptions: an option added, renamed or given
// another default there has to be changed here by hand.
std::string SimUsage(const std::string& program) {
  return "Usage: " + program + R"( [options]
Serves a simulated Orvel router and a simulated Vantle server on 127.0.0.1 and
prints their addresses, then one line per upload and per sample received,
until SIGINT or SIGTERM. SIGUSR1 closes the open report channels; SIGUSR2
makes the server hold new upgrade requests unanswered, and answer them again.

  --user NAME              router user name (default admin)
  --password PW            router password (default tulip)
  --token T                server token (default: the agent's default)
  --router-fail MODE       500: router calls answer status 500;
                           refuse: the router's port refuses connections
  --router-fail-after S    start failing S seconds after start (default 0)
  --router-delay MS        delay every router answer by MS milliseconds
  --lose-login N           the next N router calls answer 10014 (login lost)
  --lose-login-every N     every Nth router call answers 10014
  --password-change-after S
                           S seconds after start the router's password
                           changes to one the agent does not know, and its
                           sessions end, as when an admin changes it
  --ws-close-after S       close each report channel S seconds after it opened
  --ws-no-read             read nothing from report channels after the upgrade
  --quiet                  print no upload, sample or router login lines
  --arrivals               print "arrival CHANNEL SECONDS" for each sample
                           in place of its text (SECONDS since the start)
  --tls                    serve both on HTTPS, each with a self-signed
                           certificate made at start; the router's is its
                           own, as a router's is, and its pin is printed
                           after the addresses ("router pin: sha256//...")
  --cert-out FILE          with --tls: write the server's certificate (PEM)
                           to FILE, for the agent to trust (SSL_CERT_FILE,
                           or orvel-agent-setup --ca-file); without it or
                           a pin the agent needs -insecure
  --keys-dir DIR           with --tls: keep both keys and certificates in
                           DIR (made mode 0700 if missing; it must be the
                           user's own and closed to others) and use them
                           again at the next start, so that the router pin
                           and the server's certificate (DIR/server-cert.pem)
                           stay the same
  --router-conn MODE       keep: the router keeps connections open;
                           close: it closes them after every answer
                           (default: 5 answers per connection, 5 s idle)
  --router-threads N       threads that serve the router (one per open
                           connection is needed with keep)
  --no-memory-total        the router's system status leaves out the memory
                           total, so each sample also asks "hardwareinfo"
  --max-connections N      report channels and requests served at once
                           (default 64)
  --listen ADDR            IPv4 address of both (default 127.0.0.1; tests
                           give one inside a network namespace of their own);
                           one outside 127.0.0.0/8 needs --allow-remote
  --allow-remote           listen on an address other hosts may reach: they
                           can then log in and report with the simulator's
                           credentials (the defaults unless given); warns
  --router-port N          the router's port (default: any free one)
  --server-port N          the server's port (default: any free one)
  -h, --help               print this text
)";
}

// An option given twice keeps its last value. Arguments are judged from left to right, so "--bogus
// --help" is an error, while "--help --bogus" asks for help.
ParseResult ParseSimOptions(const std::vector<std::string>& args, SimOptions* out,
                            std::string* err) {
  // The setters and flags below hold pointers into this object, so it has to be declared before
  // them and stay in place while they are used.
  SimOptions o;
  using Setter = std::function<bool(const std::string&)>;
  // These factories capture the pointer by value, since their own parameter is gone by the time
  // the setter runs. A setter returns false on a bad value and leaves the field as it was.
  const auto ms = [](std::chrono::milliseconds* field) {
    return Setter([field](const std::string& v) {
      const auto s = Seconds(v);
      if (s) *field = *s;
      return s.has_value();
    });
  };
  const auto count = [](int* field) {
    return Setter([field](const std::string& v) {
      const auto n = NonNegativeInt(v);
      if (n) *field = *n;
      return n.has_value();
    });
  };
  // 65535 is the highest TCP port; 0 passes and keeps its meaning of any free port.
  const auto port = [](int* field) {
    return Setter([field](const std::string& v) {
      const auto n = NonNegativeInt(v);
      if (n && *n <= 65535) *field = *n;
      return n && *n <= 65535;
    });
  };
  // Takes any text, the empty one included: "--cert-out=" sets "", which the check for --tls below
  // treats as not given.
  const auto text = [](std::string* field) {
    return Setter([field](const std::string& v) {
      *field = v;
      return true;
    });
  };
  // Keys are the names without "--" and must match exactly; there are no abbreviations.
  const std::map<std::string, Setter> with_value = {
      {"user", text(&o.user)},
      {"password", text(&o.password)},
      {"token", text(&o.token)},
      {"router-fail",
       [&o](const std::string& v) {
         if (v == "500") {
           o.router_failure = RouterFailure::kStatus500;
         } else if (v == "refuse") {
           o.router_failure = RouterFailure::kRefuse;
         } else {
           return false;
         }
         return true;
       }},
      {"router-fail-after", ms(&o.router_fail_after)},
      {"router-delay",
       [&o](const std::string& v) {
         // Whole milliseconds, unlike the options read by Seconds: "250" is a quarter of a second,
         // and "0.25" is refused.
         const auto n = NonNegativeInt(v);
         if (n) o.router_delay = std::chrono::milliseconds(*n);
         return n.has_value();
       }},
      {"lose-login", count(&o.lose_login_next)},
      {"lose-login-every", count(&o.lose_login_every)},
      {"password-change-after",
       [&o](const std::string& v) {
         // The field is an optional, so ms() does not fit it. An explicit 0 differs from no
         // option: it changes the password at the first tick.
         const auto s = Seconds(v);
         if (s) o.password_change_after = *s;
         return s.has_value();
       }},
      {"ws-close-after", ms(&o.ws_close_after)},
      {"router-conn",
       [&o](const std::string& v) {
         if (v == "keep") {
           o.router_connections = RouterConnections::kKeep;
         } else if (v == "close") {
           o.router_connections = RouterConnections::kClose;
         } else {
           return false;
         }
         return true;
       }},
      {"router-threads", count(&o.router_threads)},
      {"max-connections", count(&o.max_connections)},
      {"listen",
       [&o](const std::string& v) {
         // Only the form is checked here. Whether the address is allowed waits until the loop is
         // over, because --allow-remote may come later.
         in_addr a{};
         if (inet_pton(AF_INET, v.c_str(), &a) != 1) return false;
         o.listen = v;
         return true;
       }},
      {"cert-out", text(&o.cert_out)},
      {"keys-dir", text(&o.keys_dir)},
      {"router-port", port(&o.router_port)},
      {"server-port", port(&o.server_port)},
  };
  const std::map<std::string, bool*> flags = {{"ws-no-read", &o.ws_no_read},
                                              {"quiet", &o.quiet},
                                              {"tls", &o.tls},
                                              {"no-memory-total", &o.no_memory_total},
                                              {"arrivals", &o.arrivals},
                                              {"allow-remote", &o.allow_remote}};

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns before the checks that span options, and leaves *out and *err alone.
    if (arg == "-h" || arg == "--help") return ParseResult::kHelp;
    // A single dash ends up here too. A bare "--" passes, with an empty name that neither table
    // holds, and is reported as unknown.
    if (!arg.starts_with("--")) {
      *err = "unexpected argument: " + arg;
      return ParseResult::kError;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Splits at the first "=", so "--password=a=b" gives the value "a=b". The value is copied
    // before the name is cut.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (const auto f = flags.find(name); f != flags.end()) {
      // "--quiet=false" is refused, because a flag can only be turned on.
      if (value) {
        *err = "option --" + name + " takes no value";
        return ParseResult::kError;
      }
      *f->second = true;
      continue;
    }
    const auto s = with_value.find(name);
    if (s == with_value.end()) {
      *err = "unknown option: --" + name;
      return ParseResult::kError;
    }
    // "--user=" has a value, the empty one, and does not reach for the next argument.
    if (!value) {
      if (i + 1 >= args.size()) {
        *err = "option --" + name + " needs a value";
        return ParseResult::kError;
      }
      // The next argument is taken whatever it looks like: "--password --tls" sets the password to
      // "--tls". Advancing i keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (!s->second(*value)) {
      // The value may be a secret; name the option only.
      *err = "invalid value for --" + name;
      return ParseResult::kError;
    }
  }
  // Checked after the loop so that --tls may stand before or after these two.
  for (const auto& [name, value] :
       {std::pair{"cert-out", &o.cert_out}, {"keys-dir", &o.keys_dir}}) {
    if (!value->empty() && !o.tls) {
      *err = std::string("option --") + name + " needs --tls";
      return ParseResult::kError;
    }
  }
  if (!IsLoopback(o.listen) && !o.allow_remote) {
    *err = "--listen " + o.listen +
           ": not a loopback address; other hosts that reach it could log in to the simulated "
           "router and report to its server with the simulator's credentials. Give "
           "--allow-remote as well if that is meant";
    return ParseResult::kError;
  }
  *out = o;
  return ParseResult::kOk;
}

}  // namespace orvel::sim
