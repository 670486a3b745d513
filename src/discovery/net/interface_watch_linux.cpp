// Interface and address change notifications on Linux: a NETLINK_ROUTE socket subscribed to link
// and address groups. Only that something changed is used; what changed is read by listing again.

#include <array>
#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>

#include "discovery/net/interface_watch.hpp"

namespace discovery::net {
namespace {

constexpr std::size_t kNetlinkBuffer = 16 * 1024;
constexpr unsigned kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;

int open_netlink() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = kGroups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct InterfaceWatch::Impl {
  Impl(asio::io_context& io, std::function<void()> f) : descriptor(io), changed(std::move(f)) {}

  asio::posix::stream_descriptor descriptor;
  std::function<void()> changed;
  std::array<unsigned char, kNetlinkBuffer> buffer{};

  void wait() {
    descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
          if (ec || !descriptor.is_open()) return;
          bool any = false;
          for (;;) {  // drain; an overrun (ENOBUFS) is a change too
            const ssize_t n =
                ::recv(descriptor.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0 || (n < 0 && errno == ENOBUFS)) {
              any = true;
              continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
          }
          if (any) changed();
          wait();
        });
  }
};

InterfaceWatch::InterfaceWatch(asio::io_context& io, std::function<void()> changed)
    : impl_(std::make_unique<Impl>(io, std::move(changed))) {
  const int fd = open_netlink();
  if (fd < 0) return;  // no notifications: the periodic rescan does the work
  impl_->descriptor.assign(fd);
  impl_->wait();
}

InterfaceWatch::~InterfaceWatch() { stop(); }

bool InterfaceWatch::active() const { return impl_->descriptor.is_open(); }

void InterfaceWatch::stop() {
  asio::error_code ignored;
  impl_->descriptor.close(ignored);
}

}  // namespace discovery::net
