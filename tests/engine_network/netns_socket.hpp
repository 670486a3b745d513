#pragma once

#include <string>

namespace kd::nettest {

// A plain UDP socket opened inside another network namespace ("": the current one) (by a
// short-lived thread that enters it), usable from any thread of the test. Closed by the destructor.
class ForeignSocket {
 public:
  // family: AF_INET or AF_INET6. Binds the wildcard address on `port` with address reuse, and
  // joins the mDNS group on `iface` when it is not empty.
  ForeignSocket(const std::string& ns, int family, int port, const std::string& iface);
  ~ForeignSocket();
  ForeignSocket(const ForeignSocket&) = delete;
  ForeignSocket& operator=(const ForeignSocket&) = delete;

  int fd() const { return fd_; }
  // Waits up to `ms` for a datagram; returns its size, or -1.
  int receive(char* buffer, int size, int ms);

 private:
  int fd_ = -1;
};

}  // namespace kd::nettest
