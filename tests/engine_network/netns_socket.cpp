// Sockets opened in a peer namespace, for observing what the engine sends.

#include "netns_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kd::nettest {

ForeignSocket::ForeignSocket(const std::string& ns, int family, int port,
                             const std::string& iface) {
  std::string error;
  // setns moves only the calling thread, so a thread of its own enters the namespace and then
  // ends, while the test's thread stays where it was. The socket keeps the namespace it was
  // created in.
  std::thread opener([&] {
    if (!ns.empty()) {
      const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
        // Handed over as text, because an exception leaving the thread's function would end the
        // whole process.
        error = "cannot enter " + ns;
        if (nsfd >= 0) ::close(nsfd);
        return;
      }
      ::close(nsfd);
    }
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    int rc = 0;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (rc == 0 && !iface.empty()) {
        ip_mreqn m{};
        ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
        // Interface names and indexes belong to a namespace, so the lookup has to happen in this
        // thread.
        m.imr_ifindex = static_cast<int>(::if_nametoindex(iface.c_str()));
        rc = ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
      }
    } else {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (rc == 0 && !iface.empty()) {
        ipv6_mreq m{};
        ::inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
        m.ipv6mr_interface = ::if_nametoindex(iface.c_str());
        rc = ::setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
      }
    }
    if (rc != 0) error = "cannot bind or join in " + ns;
  });
  opener.join();
  // A constructor that throws gets no destructor call, so the descriptor is closed here. The join
  // above makes `error` and `fd_` readable without a lock.
  if (!error.empty()) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(error);
  }
}

ForeignSocket::~ForeignSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int ForeignSocket::receive(char* buffer, int size, int ms) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both come back as -1. A datagram longer than `size` is cut
  // to it.
  if (::poll(&p, 1, ms) != 1) return -1;
  return static_cast<int>(::recv(fd_, buffer, static_cast<std::size_t>(size), MSG_DONTWAIT));
}

}  // namespace kd::nettest
