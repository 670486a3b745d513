// Systems without a change notification we use: the periodic rescan is all there is.

#include "discovery/net/interface_watch.hpp"

namespace discovery::net {

struct InterfaceWatch::Impl {};

InterfaceWatch::InterfaceWatch(asio::io_context&, std::function<void()>) {}
InterfaceWatch::~InterfaceWatch() = default;
bool InterfaceWatch::active() const { return false; }
void InterfaceWatch::stop() {}

}  // namespace discovery::net
