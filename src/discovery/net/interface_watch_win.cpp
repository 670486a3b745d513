// Interface and address change notifications on Windows: NotifyIpInterfaceChange and
// NotifyUnicastIpAddressChange. Their callbacks come on a system thread and only post to the io
// context; CancelMibChangeNotify2 waits for a running callback, so none is left after stop().

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <asio/post.hpp>

#include "discovery/net/interface_watch.hpp"

namespace discovery::net {

struct InterfaceWatch::Impl {
  Impl(asio::io_context& c, std::function<void()> f) : io(c), changed(std::move(f)) {}

  asio::io_context& io;
  std::function<void()> changed;
  HANDLE interface_handle = nullptr;
  HANDLE address_handle = nullptr;
  // Shared with posted handlers, so one that runs after stop() does nothing.
  std::shared_ptr<bool> stopped = std::make_shared<bool>(false);

  void notify() {
    asio::post(io, [this, stopped = stopped] {
      if (!*stopped) changed();
    });
  }
  static void CALLBACK on_interface(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<Impl*>(context)->notify();
  }
  static void CALLBACK on_address(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<Impl*>(context)->notify();
  }
};

InterfaceWatch::InterfaceWatch(asio::io_context& io, std::function<void()> changed)
    : impl_(std::make_unique<Impl>(io, std::move(changed))) {
  if (NotifyIpInterfaceChange(AF_UNSPEC, &Impl::on_interface, impl_.get(), FALSE,
                              &impl_->interface_handle) != NO_ERROR) {
    impl_->interface_handle = nullptr;
  }
  if (NotifyUnicastIpAddressChange(AF_UNSPEC, &Impl::on_address, impl_.get(), FALSE,
                                   &impl_->address_handle) != NO_ERROR) {
    impl_->address_handle = nullptr;
  }
}

InterfaceWatch::~InterfaceWatch() { stop(); }

bool InterfaceWatch::active() const {
  return impl_->interface_handle != nullptr || impl_->address_handle != nullptr;
}

void InterfaceWatch::stop() {
  for (HANDLE* handle : {&impl_->interface_handle, &impl_->address_handle}) {
    if (*handle != nullptr) {
      CancelMibChangeNotify2(*handle);
      *handle = nullptr;
    }
  }
  *impl_->stopped = true;
}

}  // namespace discovery::net
