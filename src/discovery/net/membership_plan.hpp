#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/core/clock.hpp"
#include "discovery/core/ip_address.hpp"

namespace discovery::net {

// What came of one join.
enum class JoinResult {
  joined,       // a member now (also when it already was)
  socket_full,  // this socket holds as many memberships as the OS grants one socket
  failed,       // anything else: tried again at the next update
};

// The OS side of the mDNS group memberships, one family's group at a time. Socket 0 of a family
// is its mDNS socket; the others only hold memberships that socket 0 has no room for (on Linux a
// socket bound to the wildcard address receives the groups that any socket of the host joined).
class MembershipBackend {
 public:
  virtual ~MembershipBackend() = default;
  // How many sockets may hold this family's memberships: at least 1.
  virtual std::size_t socket_limit(core::Family family) const = 0;
  // Joins on the interface with this index, naming it by its index, or by `address` when one is
  // given (IPv4 only: where the OS refuses the index form).
  virtual JoinResult join(core::Family family, std::size_t socket, std::uint32_t index,
                          const core::IpAddress* address) = 0;
  // Drops the membership named the same way; what the OS says is ignored.
  virtual void leave(core::Family family, std::size_t socket, std::uint32_t index,
                     const core::IpAddress* address) = 0;
};

// An interface as listed now, as far as its memberships go.
struct MembershipWant {
  std::uint32_t index = 0;
  std::string name;
  std::optional<core::IpAddress> v4;  // its first IPv4 address, if it has one
  bool v6 = false;                    // it has IPv6
};

// Which socket holds which membership. A family's group is joined on an interface once the
// interface has an address of that family, on the first socket with room, and the membership
// stays where it is for as long as the interface is listed, with or without an address: an
// interface never gives its place to another, whatever the order in which interfaces come, go or
// are renumbered. A join that fails is tried again at every update; a socket that is full sends
// it to the next one. Every join first drops what the socket may still hold for that interface
// (ignoring the error): Windows refuses a second join of one interface.
//
// Each membership is joined again (left and joined at once, so that the OS reports it anew) once
// `renewal` has passed since it was last joined: a switch that snoops memberships stops
// forwarding the group to a port a few minutes after its last report, and with no querier on the
// link nothing asks the host to report again.
class MembershipPlan {
 public:
  struct Families {
    bool v4 = false;
    bool v6 = false;
  };
  // `renewal` zero: memberships are never joined again.
  MembershipPlan(MembershipBackend& backend, core::Duration renewal);

  // The interfaces as listed now, in index order. A family that is off holds nothing.
  void update(const std::vector<MembershipWant>& listed, Families on, core::TimePoint now);
  // Joins again what was joined `renewal` ago or longer. Returns true when a membership was lost
  // (the join failed and no socket took it).
  bool renew(core::TimePoint now);
  // When renew() has something to do; none when nothing is held or renewal is off.
  std::optional<core::TimePoint> next_renewal() const;

  // The socket holding the family's membership on the interface, if any.
  std::optional<std::size_t> holder(core::Family family, std::uint32_t index) const;
  bool holds(core::Family family, std::uint32_t index) const {
    return holder(family, index).has_value();
  }
  // Joins that failed (no socket could take them), since the start.
  std::uint64_t failures() const { return failures_; }

 private:
  struct Held {
    std::size_t socket = 0;
    std::optional<core::IpAddress> address;  // joined by this address, not by the index
    core::TimePoint joined;
  };
  struct Entry {
    std::string name;
    std::optional<core::IpAddress> v4;  // the interface's first IPv4 address, as last listed
    bool v4_listed = false;             // and whether the last listing had one
    std::optional<Held> held;
  };
  using Key = std::pair<core::Family, std::uint32_t>;
  struct Sockets {
    std::vector<std::size_t> count;  // memberships held, per socket
    std::vector<bool> full;          // said so since its last leave
  };

  Sockets& sockets(core::Family family) { return sockets_[family == core::Family::v4 ? 0 : 1]; }
  void release(const Key& key, Entry& e);
  // The entry's membership is now held on `socket` (joined by `address`, or by the index), or no
  // longer held where it was; the socket's count follows.
  void hold(core::Family family, Entry& e, std::size_t socket,
            const std::optional<core::IpAddress>& address, core::TimePoint now);
  void unhold(core::Family family, Entry& e);
  // Joins on the first socket that takes it; false (a failure) when none does.
  bool join_somewhere(const Key& key, Entry& e, core::TimePoint now);
  // Joins again where it is held (by the interface's current address, if it was joined by one);
  // elsewhere if that socket no longer takes it.
  bool join_again(const Key& key, Entry& e, core::TimePoint now);
  // One join on one socket: whatever the socket may still hold for the interface (by its index,
  // or by `joined_by`) is dropped first; then by index, or by the interface's address where the
  // index form is refused. `*by_address` tells which form it took.
  JoinResult join_on(const Key& key, const Entry& e, std::size_t socket,
                     const core::IpAddress* joined_by, std::optional<core::IpAddress>* by_address);

  MembershipBackend& backend_;
  core::Duration renewal_;
  std::map<Key, Entry> entries_;
  std::array<Sockets, 2> sockets_;
  std::uint64_t failures_ = 0;
};

}  // namespace discovery::net
