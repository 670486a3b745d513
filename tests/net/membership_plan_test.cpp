// Which socket holds which group membership, against an OS that grants each socket a limited
// number of them: interfaces in every order, more of them than one socket takes, addresses gone
// and back, joins that fail, memberships joined again for snooping switches, and Windows' refusal
// of a second join of one interface.

#include "discovery/net/membership_plan.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace discovery::net {
namespace {

using namespace std::chrono_literals;
using core::Family;

// An OS as the plan sees it: each socket takes `per_socket` memberships. Linux-like by default:
// a second join of one interface is "already a member". Windows-like: a second join fails
// (WSAEADDRNOTAVAIL), and so does a drop by an address the interface no longer has, which leaves
// the membership in place. Wine-like: the IPv4 index form is refused, the address form works.
class FakeOs : public MembershipBackend {
 public:
  enum class Kind { linux_like, windows, wine };
  FakeOs(std::size_t per_socket, std::size_t sockets, Kind kind = Kind::linux_like)
      : per_socket_(per_socket), sockets_(sockets), kind_(kind) {}

  std::size_t socket_limit(Family) const override { return sockets_; }

  JoinResult join(Family family, std::size_t socket, std::uint32_t index,
                  const core::IpAddress* address) override {
    calls.push_back(describe("join", family, socket, index, address));
    if (address == nullptr && refuses_index_form(family)) return JoinResult::failed;
    if (!resolve(family, &index, address) || failing.count(index) != 0) return fail();
    std::set<std::uint32_t>& held = joined[family][socket];
    if (held.count(index) != 0) return kind_ == Kind::windows ? fail() : JoinResult::joined;
    if (held.size() >= per_socket_) return JoinResult::socket_full;
    held.insert(index);
    return JoinResult::joined;
  }

  void leave(Family family, std::size_t socket, std::uint32_t index,
             const core::IpAddress* address) override {
    calls.push_back(describe("leave", family, socket, index, address));
    if (resolve(family, &index, address)) joined[family][socket].erase(index);
  }

  // The interface's current IPv4 address (for the address form), or none.
  void address(std::uint32_t index, const core::IpAddress* a) {
    if (a != nullptr) {
      current[index] = *a;
    } else {
      current.erase(index);
    }
  }

  // The socket that holds the membership, "-" when none does, "*" when several do.
  std::string holder(Family family, std::uint32_t index) const {
    std::string found = "-";
    const auto it = joined.find(family);
    if (it == joined.end()) return found;
    for (const auto& [socket, held] : it->second) {
      if (held.count(index) != 0) found = found == "-" ? std::to_string(socket) : "*";
    }
    return found;
  }

  std::set<std::uint32_t> failing;  // joins on these interfaces fail
  // Joins that failed otherwise than for want of room or by the index form under Wine.
  int failed_joins = 0;
  std::vector<std::string> calls;
  std::map<Family, std::map<std::size_t, std::set<std::uint32_t>>> joined;
  std::map<std::uint32_t, core::IpAddress> current;  // each interface's IPv4 address now

 private:
  // The interface a call names: by its index, or (IPv4) by one of its current addresses.
  bool resolve(Family family, std::uint32_t* index, const core::IpAddress* address) const {
    if (address == nullptr) return !refuses_index_form(family);
    for (const auto& [i, a] : current) {
      if (a == *address) {
        *index = i;
        return true;
      }
    }
    return false;  // an address no interface has (any more)
  }
  bool refuses_index_form(Family family) const {
    return kind_ == Kind::wine && family == Family::v4;
  }
  JoinResult fail() {
    ++failed_joins;
    return JoinResult::failed;
  }
  static std::string describe(const char* what, Family family, std::size_t socket,
                              std::uint32_t index, const core::IpAddress* address) {
    return std::string(what) + (family == Family::v4 ? " v4 " : " v6 ") + std::to_string(socket) +
           ":" + std::to_string(index) + (address != nullptr ? " by address" : "");
  }

  std::size_t per_socket_;
  std::size_t sockets_;
  Kind kind_;
};

core::IpAddress v4(std::uint8_t net, std::uint32_t index) {
  return core::IpAddress{Family::v4, {10, net, static_cast<std::uint8_t>(index), 1}};
}

// "7" or "1-32": the interfaces' first and last index.
std::pair<std::uint32_t, std::uint32_t> range(const std::string& w) {
  const auto dash = w.find('-');
  const auto first = static_cast<std::uint32_t>(std::stoul(w.substr(0, dash)));
  return {first, dash == std::string::npos
                     ? first
                     : static_cast<std::uint32_t>(std::stoul(w.substr(dash + 1)))};
}

// A listing in a few words: "1-32" interfaces 1 to 32, "3" interface 3, each with its address of
// the family; "3:b" with another IPv4 address; "3:none" without an address of the family; "3!"
// with its joins failing. Interfaces are named "if<index>".
std::vector<MembershipWant> listing(const std::string& words, FakeOs* os) {
  std::vector<MembershipWant> out;
  std::istringstream in(words);
  for (std::string w; in >> w;) {
    bool fails = false;
    if (w.back() == '!') {
      fails = true;
      w.pop_back();
    }
    std::string form;
    if (const auto colon = w.find(':'); colon != std::string::npos) {
      form = w.substr(colon + 1);
      w = w.substr(0, colon);
    }
    const auto [first, last] = range(w);
    for (std::uint32_t i = first; i <= last; ++i) {
      MembershipWant want{i, "if" + std::to_string(i), {}, form != "none"};
      if (form != "none") want.v4 = v4(form == "b" ? 1 : 0, i);
      os->address(i, want.v4 ? &*want.v4 : nullptr);
      if (fails) {
        os->failing.insert(i);
      } else {
        os->failing.erase(i);
      }
      out.push_back(want);
    }
  }
  return out;
}

// Each interface's holder after the last listing, "1@0 2@0 3@-", the same notation for a range:
// "1-20@0".
std::string holders(const std::string& spec, const MembershipPlan& plan, const FakeOs& os,
                    Family family) {
  std::ostringstream out;
  std::istringstream in(spec);
  for (std::string w; in >> w;) {
    const std::string interfaces = w.substr(0, w.find('@'));
    const auto [first, last] = range(interfaces);
    std::string seen;
    for (std::uint32_t i = first; i <= last; ++i) {
      const auto p = plan.holder(family, i);
      const std::string planned = p ? std::to_string(*p) : "-";
      const std::string actual = os.holder(family, i);
      const std::string here =
          planned == actual ? actual : std::string(planned).append("/os:").append(actual);
      if (seen.empty()) {
        seen = here;
      } else if (seen != here) {
        seen = "mixed";
      }
    }
    out << (out.tellp() > 0 ? " " : "") << interfaces << "@" << seen;
  }
  return out.str();
}

struct PlanCase {
  const char* name;
  Family family;
  std::size_t per_socket;  // memberships the OS grants one socket
  std::size_t sockets;     // sockets the plan may use (1: Windows)
  std::vector<const char*> steps;
  const char* expected;  // holders after the last step
  int failures;          // joins no socket took, over all steps
  friend void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }
};

class MembershipPlanTable : public testing::TestWithParam<PlanCase> {};

TEST_P(MembershipPlanTable, HoldsEachMembershipOnOneSocket) {
  const PlanCase& c = GetParam();
  FakeOs os(c.per_socket, c.sockets);
  MembershipPlan plan(os, 60s);
  const MembershipPlan::Families on{c.family == Family::v4, c.family == Family::v6};
  core::TimePoint now{};
  for (const char* step : c.steps) {
    plan.update(listing(step, &os), on, now);
    now += 1s;
  }
  EXPECT_EQ(holders(c.expected, plan, os, c.family), c.expected);
  EXPECT_EQ(plan.failures(), static_cast<std::uint64_t>(c.failures));
  const Family other = c.family == Family::v4 ? Family::v6 : Family::v4;
  EXPECT_TRUE(os.joined[other].empty()) << "a family that is off joins nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Orders, MembershipPlanTable,
    testing::Values(
        // Loopback, 30 virtual interfaces, and the real link plugged in last, at Linux's 20.
        PlanCase{"RealLinkLast", Family::v4, 20, 16, {"1-32"}, "1-20@0 21-32@1", 0},
        PlanCase{
            "RealLinkFirstOthersLater", Family::v4, 20, 16, {"1", "1-32"}, "1-20@0 21-32@1", 0},
        PlanCase{"ThreeSocketsFull", Family::v6, 2, 16, {"1-7"}, "1-2@0 3-4@1 5-6@2 7@3", 0},
        // One socket only (Windows): the first ones keep their places, the rest fail each time.
        PlanCase{"OneSocketOnly", Family::v4, 20, 1, {"1-32", "1-32"}, "1-20@0 21-32@-", 24},
        PlanCase{"EverySocketFull", Family::v4, 1, 2, {"1-3"}, "1@0 2@1 3@-", 1},
        // A DHCP renewal: the address goes for a moment and comes back. Its place is kept.
        PlanCase{"AddressGoneAndBackKeepsItsPlace",
                 Family::v4,
                 2,
                 1,
                 {"1 2", "1:none 2 3", "1 2 3"},
                 "1@0 2@0 3@-",
                 2},
        PlanCase{"AddressGoneAndBackWithRoomElsewhere",
                 Family::v4,
                 2,
                 16,
                 {"1 2 3", "1:none 2 3 4", "1 2 3 4"},
                 "1-2@0 3-4@1",
                 0},
        PlanCase{"IPv6GoneAndBackKeepsItsPlace",
                 Family::v6,
                 1,
                 1,
                 {"1 2", "1:none 2", "1 2"},
                 "1@0 2@-",
                 3},
        // Renumbered: held by its index, it stays as it is.
        PlanCase{"Renumbered", Family::v4, 2, 16, {"1 2", "1:b 2:b"}, "1-2@0", 0},
        // An interface that goes frees its place for the next join.
        PlanCase{
            "GoneFreesItsPlace", Family::v4, 2, 1, {"1 2 3", "2 3", "2 3 4"}, "1@- 2-3@0 4@-", 2},
        PlanCase{
            "NeverAddressedJoinsNothing", Family::v4, 2, 16, {"1:none 2:none 3"}, "1-2@- 3@0", 0},
        // A join that fails is tried again at the next listing, and then succeeds; it is no
        // reason to open another socket.
        PlanCase{"FailedJoinRetried", Family::v4, 2, 16, {"1 2! 3", "1 2 3"}, "1@0 2@1 3@0", 1},
        PlanCase{"FailedJoinTakesNoOtherSocket", Family::v4, 2, 16, {"1 2! 3"}, "1@0 2@- 3@0", 1}),
    [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// Every join first drops what its socket may still hold for the interface, so a socket the OS
// kept a membership on (a drop that failed, a join that said no but took) is never joined twice.
TEST(MembershipPlan, EveryJoinDropsTheSocketsOldMembershipFirst) {
  FakeOs os(20, 16);
  MembershipPlan plan(os, 60s);
  plan.update(listing("1", &os), {true, false}, core::TimePoint{});
  EXPECT_EQ(os.calls, (std::vector<std::string>{"leave v4 0:1", "join v4 0:1"}));
}

// Once a minute each membership is left and joined again on its socket, one right after the
// other, so the OS sends a fresh report without any time out of the group in between; those
// joined later are renewed later, and nothing is renewed early.
TEST(MembershipPlan, RenewsEachMembershipOnItsSocketOnceARenewalHasPassed) {
  FakeOs os(1, 16);
  MembershipPlan plan(os, 60s);
  const core::TimePoint t0{};
  plan.update(listing("1 2", &os), {true, true}, t0);
  plan.update(listing("1 2 3", &os), {true, true}, t0 + 30s);
  ASSERT_EQ(plan.next_renewal(), t0 + 60s);
  os.calls.clear();
  EXPECT_FALSE(plan.renew(t0 + 59s));
  EXPECT_TRUE(os.calls.empty());

  EXPECT_FALSE(plan.renew(t0 + 60s));
  EXPECT_EQ(os.calls, (std::vector<std::string>{"leave v4 0:1", "join v4 0:1", "leave v4 1:2",
                                                "join v4 1:2", "leave v6 0:1", "join v6 0:1",
                                                "leave v6 1:2", "join v6 1:2"}));
  EXPECT_EQ(plan.next_renewal(), t0 + 90s);
  os.calls.clear();
  EXPECT_FALSE(plan.renew(t0 + 90s));
  EXPECT_EQ(os.calls, (std::vector<std::string>{"leave v4 2:3", "join v4 2:3", "leave v6 2:3",
                                                "join v6 2:3"}));
  EXPECT_EQ(plan.next_renewal(), t0 + 120s);
  EXPECT_EQ(holders("1@0 2@1 3@2", plan, os, Family::v4), "1@0 2@1 3@2");
  EXPECT_EQ(holders("1@0 2@1 3@2", plan, os, Family::v6), "1@0 2@1 3@2");
  EXPECT_EQ(plan.failures(), 0u);
}

// A renewal whose join fails (the interface went in between) gives up the membership: the plan
// says so, and the next listing joins it again.
TEST(MembershipPlan, RenewalThatFailsIsJoinedAgainAtTheNextListing) {
  FakeOs os(20, 16);
  MembershipPlan plan(os, 60s);
  const core::TimePoint t0{};
  plan.update(listing("1 2", &os), {true, false}, t0);
  os.failing.insert(2);
  EXPECT_TRUE(plan.renew(t0 + 60s));
  EXPECT_EQ(holders("1@0 2@-", plan, os, Family::v4), "1@0 2@-");
  plan.update(listing("1 2", &os), {true, false}, t0 + 61s);
  EXPECT_EQ(holders("1-2@0", plan, os, Family::v4), "1-2@0");
}

TEST(MembershipPlan, RenewalOffRenewsNothing) {
  FakeOs os(20, 16);
  MembershipPlan plan(os, core::Duration::zero());
  plan.update(listing("1", &os), {true, true}, core::TimePoint{});
  EXPECT_FALSE(plan.next_renewal());
  os.calls.clear();
  plan.renew(core::TimePoint{} + 24h);
  EXPECT_TRUE(os.calls.empty());
}

// Windows keeps one membership per interface and socket: a second join fails with
// WSAEADDRNOTAVAIL, as does a drop by an address the adapter no longer has. The IPv4 membership
// is held by the adapter's index, so a new address (a link-local address replaced by a DHCP
// lease, a new lease) or a moment without one needs no second join; and the renewal drops before
// it joins. Where the index form is refused (Wine), the address form is used, and a new address
// is joined again by it.
struct Renumbering {
  const char* name;
  FakeOs::Kind kind;
  std::vector<const char*> steps;
  friend void PrintTo(const Renumbering& r, std::ostream* out) { *out << r.name; }
};

class MembershipPlanOnWindows : public testing::TestWithParam<Renumbering> {};

TEST_P(MembershipPlanOnWindows, RenumberedAdapterKeepsIPv4AndNoJoinFails) {
  FakeOs os(20, 1, GetParam().kind);
  MembershipPlan plan(os, 60s);
  core::TimePoint now{};
  for (const char* step : GetParam().steps) {
    SCOPED_TRACE(step);
    plan.update(listing(step, &os), {true, true}, now);
    EXPECT_EQ(holders("1@0", plan, os, Family::v4), "1@0");
    EXPECT_EQ(holders("1@0", plan, os, Family::v6), "1@0");
    now += 61s;
    EXPECT_FALSE(plan.renew(now));
    EXPECT_EQ(holders("1@0", plan, os, Family::v4), "1@0");
  }
  EXPECT_EQ(os.failed_joins, 0) << testing::PrintToString(os.calls);
  EXPECT_EQ(plan.failures(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Renumberings, MembershipPlanOnWindows,
    testing::Values(Renumbering{"AToB", FakeOs::Kind::windows, {"1", "1:b"}},
                    Renumbering{"AToNoneToA", FakeOs::Kind::windows, {"1", "1:none", "1"}},
                    Renumbering{"AToNoneToB", FakeOs::Kind::windows, {"1", "1:none", "1:b"}},
                    Renumbering{"WineAToB", FakeOs::Kind::wine, {"1", "1:b", "1"}},
                    Renumbering{"WineAToNoneToB", FakeOs::Kind::wine, {"1", "1:none", "1:b"}}),
    [](const testing::TestParamInfo<Renumbering>& info) { return std::string(info.param.name); });

// An adapter gone from the listing and back (a driver reset): its membership was dropped when it
// went and is joined anew, once.
TEST(MembershipPlan, AdapterGoneAndBackIsJoinedOnce) {
  FakeOs os(20, 1, FakeOs::Kind::windows);
  MembershipPlan plan(os, 60s);
  plan.update(listing("1", &os), {true, false}, core::TimePoint{});
  plan.update({}, {true, false}, core::TimePoint{} + 1s);
  EXPECT_EQ(os.holder(Family::v4, 1), "-");
  plan.update(listing("1", &os), {true, false}, core::TimePoint{} + 2s);
  EXPECT_EQ(holders("1@0", plan, os, Family::v4), "1@0");
  EXPECT_EQ(os.failed_joins, 0);
}

}  // namespace
}  // namespace discovery::net
