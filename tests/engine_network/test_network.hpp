#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kd::nettest {

// The service type the engine tests browse.
inline constexpr const char* kType = "_http._tcp.local.";

// True when the test process could make its own network namespace (main() does it at start).
bool isolated();

// Skips a test that needs the private network namespace when there is none.
#define REQUIRE_ISOLATED() \
  if (!kd::nettest::isolated()) GTEST_SKIP() << "needs root for a private network namespace"

// Runs a shell command; returns its exit status (-1 when it could not run).
int run(const std::string& command);
// Runs a shell command; returns what it printed on standard output.
std::string output_of(const std::string& command);

// A name unique to this process and call, for namespaces and temporary folders.
std::string unique_name(const std::string& stem);

// Polls `done` every few milliseconds until it holds or `timeout` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The test network tool (tests/tools/testnet).
std::string testnet(const std::string& arguments);

// A switch: a bridge (flooding multicast, no snooping of its own) in a namespace of its own. The
// test's namespace is on port "lan0" through `local_if` (169.254.<n>.1/16); peer hosts are on
// further ports (PeerHost's switch constructor).
class Switch {
 public:
  Switch(const std::string& stem, int n, const std::string& local_if);
  ~Switch();
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  const std::string& ns() const { return ns_; }
  int n() const { return n_; }
  // The bridge port towards the test's namespace.
  static constexpr const char* kLocalPort = "lan0";
  // Runs a command inside the switch's namespace.
  int exec(const std::string& command) const;
  std::string output_of(const std::string& command) const;
  // A new port's name, "lan1", "lan2", ...
  std::string next_port() { return "lan" + std::to_string(++ports_); }

 private:
  std::string ns_;
  int n_;
  int ports_ = 0;
};

// A peer host: a network namespace joined to the test's own namespace by a veth pair. The peer's
// side is "eth0" with address 169.254.<n>.2/16; ours is given by `local_if` with 169.254.<n>.1/16.
class PeerHost {
 public:
  PeerHost(const std::string& stem, int n, const std::string& local_if);
  // The same with our side's address given ("192.0.2.1/24": another subnet of the link).
  PeerHost(const std::string& stem, int n, const std::string& local_if,
           const std::string& local_address);
  // On a port of the switch instead, with address 169.254.<switch n>.<host>/16 on its eth0.
  PeerHost(const std::string& stem, Switch& network, int host);
  // The test process's own namespace under a name (for tools that want one); not a new host.
  static std::string name_own_namespace(const std::string& stem);
  ~PeerHost();
  PeerHost(const PeerHost&) = delete;
  PeerHost& operator=(const PeerHost&) = delete;

  const std::string& ns() const { return ns_; }
  const std::string& local_if() const { return local_if_; }
  std::string address() const {
    return "169.254." + std::to_string(n_) + "." + std::to_string(host_);
  }
  // Runs a command inside the peer.
  int exec(const std::string& command) const;

 private:
  std::string ns_;
  std::string local_if_;
  int n_;
  int host_ = 2;
};

// Interfaces like a laptop's with Docker, VMs or VPNs: `pairs` veth pairs whose two ends both stay
// in the test's namespace, each end up with its own IPv4 /24 (10.<net>.<i>.1) and an IPv6
// link-local address. Named "<stem><i>".
class VirtualInterfaces {
 public:
  VirtualInterfaces(const std::string& stem, int pairs, int net);
  ~VirtualInterfaces();
  VirtualInterfaces(const VirtualInterfaces&) = delete;
  VirtualInterfaces& operator=(const VirtualInterfaces&) = delete;

 private:
  std::string stem_;
  int pairs_;
};

// Whether this namespace's memberships (/proc/net/igmp, /proc/net/igmp6) hold the mDNS group of
// the family on the interface.
bool member_v4(const std::string& iface);
bool member_v6(const std::string& iface);

// avahi-daemon publishing static service files inside a peer host.
class Avahi {
 public:
  explicit Avahi(const PeerHost& host, const std::string& iface = "eth0");
  ~Avahi();
  Avahi(const Avahi&) = delete;
  Avahi& operator=(const Avahi&) = delete;

  // Writes a service file; items are TXT items "key=value", "key" or "hex:key=HEX".
  void service(const std::string& stem, const std::string& name, const std::string& type, int port,
               const std::vector<std::string>& items);
  void unservice(const std::string& stem);
  // Publishes over these IP families only (before start()).
  void families(bool v4, bool v6);
  // Starts the daemon (services written before are published) and waits for `count` services.
  void start(int count);
  void reload();
  void wait(int count);
  void stop();
  std::string log() const;
  std::string host_name() const;

 private:
  const PeerHost& host_;
  std::string iface_;
  std::string dir_;
  bool running_ = false;
};

// A UDP port on the wildcard address of one family (AF_INET or AF_INET6), held without sharing
// (no SO_REUSEADDR), as a program that takes the mDNS port for itself does.
class ExclusivePort {
 public:
  ExclusivePort(int family, int port);
  ~ExclusivePort();
  ExclusivePort(const ExclusivePort&) = delete;
  ExclusivePort& operator=(const ExclusivePort&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The scripted responder (kd_test_responder) in a peer host, driven by lines on its stdin.
class ScriptedResponder {
 public:
  ScriptedResponder(const PeerHost& host, const std::vector<std::string>& arguments);
  ~ScriptedResponder();
  ScriptedResponder(const ScriptedResponder&) = delete;
  ScriptedResponder& operator=(const ScriptedResponder&) = delete;

  void command(const std::string& line);
  // Ends it at once: no goodbye.
  void vanish();

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace kd::nettest
