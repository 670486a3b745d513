// Test networks for the engine tests: the process's own namespace, peer hosts, avahi-daemon and
// the scripted responder.

#include "test_network.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kd::nettest {
namespace {

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

int run(const std::string& command) {
  // Not thread safe (it changes the process's signal dispositions): the tests call it from their
  // main thread only.
  const int status = std::system(command.c_str());  // NOLINT(concurrency-mt-unsafe)
  // -1 means the shell could not be started or was ended by a signal; otherwise the result is the
  // shell's exit status, 0 for success.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A command that cannot be started and one that prints nothing both give an empty string; the exit
// status is dropped.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  ::pclose(pipe);
  return out;
}

// The process id keeps test processes running side by side apart, the counter keeps names within
// one process apart: stem kdft in process 1234 may give kdft-1234-0, and the next call, whatever
// its stem, ends in 1.
std::string unique_name(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so the condition is tested at least once even with a zero
    // timeout, and once more after the last sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// For setup steps, where a failure has to end the test; cleanup calls `run` instead, which reports
// failure by its result and does not throw.
std::string testnet(const std::string& arguments) {
  std::string command = std::string(KD_TESTNET) + " " + arguments;
  if (run(command) != 0) throw std::runtime_error("failed: " + command);
  return command;
}

namespace {
// Our side of a peer link by default: 169.254.<n>.1/16.
std::string default_local_address(int n) {
  std::string address = "169.254.";
  address += std::to_string(n);
  address += ".1/16";
  return address;
}
}  // namespace

PeerHost::PeerHost(const std::string& stem, int n, const std::string& local_if)
    : PeerHost(stem, n, local_if, default_local_address(n)) {}

PeerHost::PeerHost(const std::string& stem, int n, const std::string& local_if,
                   const std::string& local_address)
    : ns_(unique_name(stem)), local_if_(local_if), n_(n) {
  testnet("host " + ns_);
  try {
    const std::string net = "169.254." + std::to_string(n);
    testnet("link - " + local_if + " " + local_address + " " + ns_ + " eth0 " + net + ".2/16");
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the namespace made above is
    // deleted here.
    run(std::string(KD_TESTNET) + " del " + ns_);
    throw;
  }
}

PeerHost::PeerHost(const std::string& stem, Switch& network, int host)
    : ns_(unique_name(stem)), n_(network.n()), host_(host) {
  testnet("host " + ns_);
  try {
    const std::string port = network.next_port();
    testnet("link " + network.ns() + " " + port + " - " + ns_ + " eth0 " + address() + "/16");
    if (network.exec("ip link set " + port + " master br0") != 0) {
      throw std::runtime_error("cannot add a port to the switch");
    }
  } catch (...) {
    run(std::string(KD_TESTNET) + " del " + ns_);
    throw;
  }
}

Switch::Switch(const std::string& stem, int n, const std::string& local_if)
    : ns_(unique_name(stem)), n_(n) {
  testnet("host " + ns_);
  try {
    if (exec("ip link add br0 type bridge mcast_snooping 0 && ip link set br0 up") != 0) {
      throw std::runtime_error("cannot make the bridge");
    }
    testnet("link " + ns_ + " " + kLocalPort + " - - " + local_if + " " + default_local_address(n));
    if (exec(std::string("ip link set ") + kLocalPort + " master br0") != 0) {
      throw std::runtime_error("cannot add a port to the switch");
    }
  } catch (...) {
    run(std::string(KD_TESTNET) + " del " + ns_);
    throw;
  }
}

Switch::~Switch() { run(std::string(KD_TESTNET) + " del " + ns_); }

int Switch::exec(const std::string& command) const {
  return run("ip netns exec " + ns_ + " sh -c " + quote(command));
}

std::string Switch::output_of(const std::string& command) const {
  return kd::nettest::output_of("ip netns exec " + ns_ + " sh -c " + quote(command));
}

VirtualInterfaces::VirtualInterfaces(const std::string& stem, int pairs, int net)
    : stem_(stem), pairs_(pairs) {
  std::string script =
      "sysctl -q -w net.ipv6.conf.all.accept_dad=0 "
      "net.ipv6.conf.default.accept_dad=0";
  for (int i = 0; i < pairs; ++i) {
    const std::string a = stem + std::to_string(2 * i);
    const std::string b = stem + std::to_string(2 * i + 1);
    script += " && ip link add " + a + " type veth peer name " + b;
    for (int k = 0; k < 2; ++k) {
      const std::string name = k == 0 ? a : b;
      script += " && ip addr add 10." + std::to_string(net) + "." + std::to_string(2 * i + k) +
                ".1/24 dev " + name + " && ip link set " + name + " multicast on up";
    }
  }
  if (run(script) != 0) throw std::runtime_error("cannot make the virtual interfaces");
}

VirtualInterfaces::~VirtualInterfaces() {
  for (int i = 0; i < pairs_; ++i) {
    run("ip link del " + stem_ + std::to_string(2 * i) + " 2>/dev/null");
  }
}

namespace {
// Whether a membership table (/proc/net/igmp or igmp6) lists `group` on `iface`.
bool listed_member(const std::string& table, bool v4, const std::string& iface,
                   const std::string& group) {
  std::istringstream in(output_of("cat " + table));
  std::string device;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (v4) {
      // A line per interface ("idx device ..."), then a line per group, indented.
      if (line.empty() || line[0] != '\t') {
        std::string index;
        fields >> index >> device;
      } else if (std::string g; device == iface && (fields >> g) && g == group) {
        return true;
      }
    } else if (std::string index, name, g;
               (fields >> index >> name >> g) && name == iface && g == group) {
      return true;
    }
  }
  return false;
}
}  // namespace

bool member_v4(const std::string& iface) {
  return listed_member("/proc/net/igmp", true, iface, "FB0000E0");
}

bool member_v6(const std::string& iface) {
  return listed_member("/proc/net/igmp6", false, iface, "ff0200000000000000000000000000fb");
}

std::string PeerHost::name_own_namespace(const std::string& stem) {
  std::string name = unique_name(stem);
  if (run("ip netns attach " + name + " " + std::to_string(::getpid())) != 0) {
    throw std::runtime_error("cannot name the test namespace");
  }
  return name;
}

PeerHost::~PeerHost() {
  // Processes left in the namespace would keep it alive: end them first.
  run("ip netns pids " + ns_ + " 2>/dev/null | xargs -r kill -KILL 2>/dev/null");
  run(std::string(KD_TESTNET) + " del " + ns_);
}

int PeerHost::exec(const std::string& command) const {
  // Quoted as one argument so that pipes and && are interpreted by the shell inside the namespace,
  // not by the one `run` starts.
  return run("ip netns exec " + ns_ + " sh -c " + quote(command));
}

Avahi::Avahi(const PeerHost& host, const std::string& iface)
    : host_(host), iface_(iface), dir_("/tmp/" + unique_name("kd-avahi")) {
  run("mkdir -p " + dir_ + "/etc/services");
}

Avahi::~Avahi() {
  // The daemon is stopped while its directory still exists, since the stop command is given that
  // directory.
  stop();
  run("rm -rf " + dir_);
}

void Avahi::service(const std::string& stem, const std::string& name, const std::string& type,
                    int port, const std::vector<std::string>& items) {
  // `type` and the directory go in unquoted, so they must hold no spaces or shell characters; the
  // stem, name and items may.
  std::string args = "service " + dir_ + " " + quote(stem) + " " + quote(name) + " " + type + " " +
                     std::to_string(port);
  for (const auto& item : items) {
    args += ' ';
    args += quote(item);
  }
  testnet(args);
}

void Avahi::unservice(const std::string& stem) { testnet("unservice " + dir_ + " " + quote(stem)); }

void Avahi::families(bool v4, bool v6) {
  // Opening truncates the file, so each call replaces the whole configuration and not just the two
  // family settings.
  std::ofstream conf(dir_ + "/etc/avahi-daemon.conf");
  conf << "[server]\nhost-name=" << host_name() << "\nuse-ipv4=" << (v4 ? "yes" : "no")
       << "\nuse-ipv6=" << (v6 ? "yes" : "no") << "\nallow-interfaces=" << iface_
       << "\nenable-dbus=no\nratelimit-interval-usec=0\nratelimit-burst=100000\n"
          "[wide-area]\nenable-wide-area=no\n[publish]\npublish-workstation=no\n"
          "publish-hinfo=no\npublish-addresses=yes\npublish-domain=no\n"
          "[reflector]\nenable-reflector=no\n[rlimits]\n";
}

void Avahi::start(int count) {
  testnet("avahi-start " + host_.ns() + " " + dir_ + " " + iface_);
  // Set before waiting: if `wait` throws, the destructor still stops the daemon.
  running_ = true;
  wait(count);
}

void Avahi::reload() { testnet("avahi-reload " + dir_); }

void Avahi::wait(int count) { testnet("avahi-wait " + dir_ + " " + std::to_string(count)); }

void Avahi::stop() {
  // Makes a second call harmless, as when a test stops the daemon and the destructor follows.
  if (!running_) return;
  running_ = false;
  run(std::string(KD_TESTNET) + " avahi-stop " + dir_);
}

std::string Avahi::log() const {
  std::ifstream in(dir_ + "/log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Avahi::host_name() const {
  std::string name = host_.ns();
  for (char& c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // A host name label takes letters, digits and hyphens; a name such as kdrs-1234-0 passes
    // unchanged.
    if (!ok) c = '-';
  }
  return name;
}

ScriptedResponder::ScriptedResponder(const PeerHost& host,
                                     const std::vector<std::string>& arguments) {
  int fds[2];
  // Close-on-exec keeps the write end out of the responder, which would otherwise hold its own
  // input open. The copy dup2 puts on descriptor 0 does not inherit the flag and survives the
  // exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv_s = {"ip", "netns", "exec", host.ns(), KD_TEST_RESPONDER};
  argv_s.insert(argv_s.end(), arguments.begin(), arguments.end());
  // Neither exec replaces the process id: `ip netns exec` turns into the responder, so this pid is
  // the one to kill.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(fds[0], 0);
    std::vector<char*> argv;
    argv.reserve(argv_s.size() + 1);
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  pid_ = pid;
  stdin_fd_ = fds[1];
}

ScriptedResponder::~ScriptedResponder() { vanish(); }

void ScriptedResponder::command(const std::string& line) {
  // After `vanish` the pipe is gone and commands are dropped silently.
  if (stdin_fd_ < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(stdin_fd_, text.data(), text.size());
}

void ScriptedResponder::vanish() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Lets the destructor call `vanish` again without signalling a reaped pid. SIGKILL leaves the
    // responder no chance to say goodbye, and waitpid keeps it from staying a zombie.
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

// No address or port reuse is set, so while this socket is bound others cannot share the port,
// even if they ask for reuse themselves.
ExclusivePort::ExclusivePort(int family, int port) : fd_(::socket(family, SOCK_DGRAM, 0)) {
  if (fd_ < 0) return;
  if (family == AF_INET6) {
    // Without this the IPv6 wildcard could take the IPv4 port as well, and the test needs one
    // family left free.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
}

ExclusivePort::~ExclusivePort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kd::nettest
