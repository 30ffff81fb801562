// The command line of orvel-sim: credentials, the token, and the switches that
// make the simulated router or server misbehave. Pure; parsed once in main.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvel::sim {

enum class RouterFailure {
  kNone,
  kStatus500,  // every call is answered with status 500; logins still work
  kRefuse,     // the router's port stops listening
};

// How the router's HTTP server treats a connection after an answer.
enum class RouterConnections {
  kDefault,  // up to 5 requests each, closed after 5 s idle
  kKeep,     // kept for as long as the client likes (60 s idle)
  kClose,    // closed after every answer
};

struct SimOptions {
  std::string user = "admin";
  std::string password = "tulip";
  std::string token = "481203";
  RouterFailure router_failure = RouterFailure::kNone;
  std::chrono::milliseconds router_fail_after{0};
  std::chrono::milliseconds router_delay{0};
  int lose_login_next = 0;   // the next N calls find their login lost
  int lose_login_every = 0;  // every Nth call finds its login lost
  // After this long the password becomes one the agent does not know.
  std::optional<std::chrono::milliseconds> password_change_after;
  std::chrono::milliseconds ws_close_after{0};
  bool ws_no_read = false;
  bool quiet = false;
  // Both servers on HTTPS: the router with a self-signed certificate of its
  // own making, as routers have, the server with another, made at start.
  bool tls = false;
  std::string cert_out;  // where the server's certificate goes (PEM); "" for nowhere
  // Where both keys and certificates are kept across restarts; "" for none
  // (new ones at each start).
  std::string keys_dir;
  RouterConnections router_connections = RouterConnections::kDefault;
  int router_threads = 0;        // 0: the HTTP library's default
  bool no_memory_total = false;  // every sample then also asks "hardwareinfo"
  int max_connections = 64;      // open report channels and pending requests
  bool arrivals = false;         // one short line per sample: channel and time
  // Where both listen: 127.0.0.1, or an address inside a network namespace
  // that a test made; a port of 0 is any free one. Fixed ports let a test
  // restart the simulator where the agent expects it.
  std::string listen = "127.0.0.1";
  // Any other address than loopback is refused without it: what listens
  // takes the default credentials from whoever reaches it.
  bool allow_remote = false;
  int router_port = 0;
  int server_port = 0;
};

enum class ParseResult { kOk, kHelp, kError };

// Whether `address` (IPv4, dotted) is on the loopback network, 127.0.0.0/8.
bool IsLoopback(const std::string& address);

// args[0] is the program name. On kError, *err says what is wrong.
ParseResult ParseSimOptions(const std::vector<std::string>& args, SimOptions* out,
                            std::string* err);

std::string SimUsage(const std::string& program);

}  // namespace orvel::sim
