#pragma once

#include <functional>
#include <memory>

#include <asio/io_context.hpp>

namespace discovery::net {

// Tells, on the io thread, that the OS reported a change of interfaces or addresses: netlink
// (RTM_NEWLINK, RTM_DELLINK, RTM_NEWADDR, RTM_DELADDR) on Linux, NotifyIpInterfaceChange and
// NotifyUnicastIpAddressChange on Windows. The listing itself stays with list_interfaces(); a
// periodic rescan remains the backstop where there are no notifications or one is lost.
class InterfaceWatch {
 public:
  // `changed` runs on the io context's thread, possibly once for several changes.
  InterfaceWatch(asio::io_context& io, std::function<void()> changed);
  ~InterfaceWatch();
  InterfaceWatch(const InterfaceWatch&) = delete;
  InterfaceWatch& operator=(const InterfaceWatch&) = delete;

  // Whether notifications are coming; false leaves the periodic rescan alone.
  bool active() const;
  // Stops watching; `changed` is not called after this returns (call it on the io thread).
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace discovery::net
