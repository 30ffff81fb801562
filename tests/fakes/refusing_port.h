// A TCP port on 127.0.0.1 that is bound but never listens, so connecting to
// it is refused for as long as the object lives (a port found free and let
// go could be taken by someone else meanwhile).
#pragma once

#include <string>

#include "net/tcp_socket.h"

namespace orvel::fakes {

class RefusingPort {
 public:
  RefusingPort();

  int port() const { return port_; }  // 0 when binding failed
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

}  // namespace orvel::fakes
