// Interface enumeration on Windows with GetAdaptersAddresses.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on
// iphlpapi.h pulls in the COM macro that turns the word `interface` into `struct`.
#undef interface

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "discovery/net/interfaces.hpp"

namespace discovery::net {
namespace {

// GetAdaptersAddresses asks for a retry with a larger buffer when the adapters changed between
// the size query and the copy; a few rounds are plenty.
constexpr int kMaxAttempts = 4;
constexpr ULONG kInitialBufferSize = 16 * 1024;

std::string to_utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  result.resize(static_cast<std::size_t>(size) - 1);  // the terminator
  return result;
}

bool usable(const IP_ADAPTER_ADDRESSES& a) {
  return (a.Flags & IP_ADAPTER_NO_MULTICAST) == 0 && a.IfType != IF_TYPE_PPP &&
         a.IfType != IF_TYPE_TUNNEL && a.OperStatus != IfOperStatusNotPresent;
}

bool usable(const IP_ADAPTER_UNICAST_ADDRESS& u) {
  return u.DadState != IpDadStateInvalid && u.DadState != IpDadStateDuplicate;
}

// Fills `buffer` with the adapter list; false when the system could not give one.
bool query_adapters(std::vector<unsigned char>* buffer) {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = kInitialBufferSize;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    buffer->resize(size);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer->data());
    const ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, first, &size);
    if (rc == ERROR_SUCCESS) return true;
    if (rc == ERROR_NO_DATA) {
      buffer->clear();
      return true;
    }
    if (rc != ERROR_BUFFER_OVERFLOW) return false;
  }
  return false;
}

}  // namespace

std::vector<core::Interface> list_interfaces() {
  std::vector<core::Interface> result;
  // operator new aligns the buffer suitably for the structures placed in it.
  std::vector<unsigned char> buffer;
  if (!query_adapters(&buffer) || buffer.empty()) return result;

  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    if (!usable(*a)) continue;
    core::Interface itf;
    // Both indexes name the same adapter on Windows; Wine reports Ipv6IfIndex as 0.
    itf.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    if (itf.index == 0) continue;
    itf.name = to_utf8(a->FriendlyName);
    if (itf.name.empty() && a->AdapterName != nullptr) itf.name = a->AdapterName;
    // Windows' tools name the zone of a link-local address by the interface index, not by the
    // adapter's name: `ping fe80::1%12`, as ipconfig shows it.
    itf.scope = std::to_string(itf.index);
    itf.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // A cable pulled, Wi-Fi out of reach, the adapter disabled: down, or lower layer down.
    itf.link_up = a->OperStatus == IfOperStatusUp;

    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr || !usable(*u)) continue;
      core::Subnet subnet;
      subnet.prefix_length = u->OnLinkPrefixLength;
      if (sa->sa_family == AF_INET && u->Address.iSockaddrLength >= INT{sizeof(sockaddr_in)}) {
        sockaddr_in sin{};
        std::memcpy(&sin, sa, sizeof sin);
        subnet.address.family = core::Family::v4;
        std::memcpy(subnet.address.bytes.data(), &sin.sin_addr, 4);
        itf.has_v4 = true;
      } else if (sa->sa_family == AF_INET6 &&
                 u->Address.iSockaddrLength >= INT{sizeof(sockaddr_in6)}) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, sa, sizeof sin6);
        subnet.address.family = core::Family::v6;
        std::memcpy(subnet.address.bytes.data(), &sin6.sin6_addr, 16);
        subnet.address.scope_id = sin6.sin6_scope_id;
        itf.has_v6 = true;
      } else {
        continue;
      }
      itf.subnets.push_back(subnet);
    }
    result.push_back(std::move(itf));
  }
  std::sort(result.begin(), result.end(),
            [](const core::Interface& a, const core::Interface& b) { return a.index < b.index; });
  return result;
}

}  // namespace discovery::net
