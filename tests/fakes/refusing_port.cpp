/*
 * Takes its port by binding alone, and leaves port_ at 0 on failure.
 */
#include "fakes/refusing_port.h"

#include "sim/loopback_listener.h"

namespace orvel::fakes {

RefusingPort::RefusingPort() {
  uint16_t port = 0;
  std::string err;
  fd_ = sim::BindOnLoopback(&port, &err);
  if (fd_.valid()) port_ = port;
}

}  // namespace orvel::fakes
