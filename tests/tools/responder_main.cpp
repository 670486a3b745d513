// A scripted mDNS responder for the engine tests and benchmarks. It publishes K instances of one
// service type from one host, answers queries (multicast after a random 20-120 ms delay, legacy
// unicast at once), and obeys commands on standard input, one per line:
//   announce          send every record unasked (a TXT change goes out this way: cache-flush
//                     set, no goodbye for the old content, as a device does it)
//   txt KEY=VALUE     set the TXT item with that key (replacing it, or added), then announce
//   goodbye           send TTL 0 for every PTR
//   hostile           send a batch of malformed and unacceptable packets
//   quit              end at once, without goodbye (end of input does the same)
// "@N " before announce or txt acts on instance N only (0-based); the packets of one command
// leave before those of the next, so a change to another instance can mark that the earlier
// packets have been sent.
// Options: --iface IF --address A.B.C.D --type T --count K --prefix P --ttl S --delay MIN-MAX
//          --ptr-ttl S, --txt-ttl S (the PTRs' or the TXTs' TTL alone; --ttl sets every TTL, so
//          give these after it)
//          --txt K=V (repeatable; sets that item of every instance, replacing a default one)
//          --host NAME (the SRV target of every instance, e.g. one factory name shared by
//          several devices, or one host's several services: every instance then has the
//          address of --address; default "<instance label>.local.")
//          --more-address A.B.C.D (repeatable: further A records of every instance's host, after
//          its own, in this order)
//          --source A.B.C.D (the address its packets leave from; default: the one the system
//          picks on the interface)
//          --simple first|single (a very simple responder: it looks only at a query's first
//          question, or answers only queries of one question, and answers with the records of
//          that name and type alone, no additional records)
//          --announce --ptr-only --no-commands (runs until killed)
//          --devices A.B.C.D (every instance a device of its own, as at a large venue: instance i
//          has address A.B.C.D + i, an AAAA record as well (fd6b:6b00::A.B.C.D + i), MAC and
//          serial numbered from --first-device N, and answers a browse query in a packet of its
//          own after a delay of its own; known answers in the query, and in the packets that
//          follow a truncated one from the same sender within 400-500 ms (RFC 6762 §7.2),
//          leave out the instances they list)
// Runs inside a test namespace only.

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "discovery/wire/message.hpp"

namespace kd::responder {
namespace {

using discovery::wire::Message;
using discovery::wire::MessageWriter;
using discovery::wire::Name;
using discovery::wire::ResourceRecord;
using discovery::wire::RrType;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPacketLimit = 1440;      // keep answers within one Ethernet frame
constexpr std::size_t kInstancesPerPacket = 4;  // PTR answers (plus their SRV/TXT/A) per packet
constexpr std::uint32_t kLegacyTtlCap = 10;     // unicast answers to a non-5353 port (§6.7)

struct Options {
  std::string iface = "eth0";
  std::string address = "169.254.1.2";
  std::string type = "_http._tcp.local.";
  std::string prefix = "kambelin-responder";
  int count = 1;
  std::uint32_t ttl = 120;
  std::uint32_t ptr_ttl = 4500;
  std::uint32_t txt_ttl = 120;
  int delay_min = 20;
  int delay_max = 120;
  std::vector<std::string> txt;
  bool announce = false;
  bool ptr_only = false;  // never gives SRV, TXT or addresses: instances that cannot resolve
  bool commands = true;   // read commands from stdin (end of input ends the responder)
  std::string host;       // the SRV target of every instance; empty: one per instance
  std::vector<std::string> more_addresses;  // further A records of every host
  std::string source;                       // where packets leave from; empty: the system's pick
  enum class Simple { no, first, single } simple = Simple::no;
  bool devices = false;  // every instance its own device (--devices)
  std::array<std::uint8_t, 4> first_address{};
  int first_device = 0;  // numbers the devices' MACs and serials
};

constexpr int kTruncatedWaitMs = 450;  // a truncated query's known answers follow within this

struct Instance {
  Name name;
  Name host;
  std::vector<std::array<std::uint8_t, 4>> addresses;  // its host's A records, in order
  std::optional<std::array<std::uint8_t, 16>> address6;
  int index = 0;
  int device = 0;                // numbers its MAC and serial
  std::vector<std::string> txt;  // items set by --txt and the txt command
};

// Sets the item with the key of `item` ("key=value" or "key") in `items`: replaced in place, or
// added at the end.
void set_item(std::vector<std::string>* items, const std::string& item) {
  const std::string key = item.substr(0, item.find('='));
  for (std::string& existing : *items) {
    if (existing.substr(0, existing.find('=')) == key) {
      existing = item;
      return;
    }
  }
  items->push_back(item);
}

class Responder {
 public:
  explicit Responder(Options options) : o_(std::move(options)), rng_(::getpid()) {
    type_ = Name::dotted(o_.type);
    std::array<std::uint8_t, 4> own{};
    ::inet_pton(AF_INET, o_.address.c_str(), own.data());
    for (int i = 0; i < o_.count; ++i) {
      Instance in;
      in.index = i;
      const std::string label = o_.count == 1 ? o_.prefix : o_.prefix + "-" + std::to_string(i);
      in.name.append_label(label);
      in.name.append(type_);
      in.host = Name::dotted(o_.host.empty() ? label + ".local." : o_.host);
      std::array<std::uint8_t, 4> address =
          i == 0 || !o_.host.empty()
              ? own
              : std::array<std::uint8_t, 4>{169, 254, static_cast<std::uint8_t>(100 + i / 250),
                                            static_cast<std::uint8_t>(1 + i % 250)};
      in.device = i;
      if (o_.devices) {
        const auto& f = o_.first_address;
        const std::uint32_t a = ((std::uint32_t{f[0]} << 24) | (f[1] << 16) | (f[2] << 8) | f[3]) +
                                static_cast<std::uint32_t>(i);
        address = {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                   static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
        std::array<std::uint8_t, 16> v6{0xfd, 0x6b, 0x6b};
        std::copy(address.begin(), address.end(), v6.begin() + 12);
        in.address6 = v6;
        in.device = o_.first_device + i;
      }
      in.addresses = {address};
      for (const std::string& more : o_.more_addresses) {
        std::array<std::uint8_t, 4> further{};
        ::inet_pton(AF_INET, more.c_str(), further.data());
        in.addresses.push_back(further);
      }
      in.txt = o_.txt;
      instances_.push_back(in);
    }
  }

  bool open() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ip_mreqn m{};
    ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    m.imr_ifindex = static_cast<int>(::if_nametoindex(o_.iface.c_str()));
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return false;
    ip_mreqn out{};
    out.imr_ifindex = m.imr_ifindex;
    if (!o_.source.empty()) ::inet_pton(AF_INET, o_.source.c_str(), &out.imr_address);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    const int ttl = 255;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    group_.sin_family = AF_INET;
    group_.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &group_.sin_addr);
    return true;
  }

  int run() {
    if (o_.announce) {
      announce_all();
      next_announce_ = Clock::now() + std::chrono::seconds(1);
    }
    std::string line;
    for (;;) {
      int timeout = -1;
      const auto now = Clock::now();
      auto wake = next_announce_;
      if (!pending_.empty()) wake = std::min(wake, pending_.front().due);
      if (!collecting_.empty()) wake = std::min(wake, collecting_.front().due);
      if (wake != Clock::time_point::max()) {
        timeout = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1));
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {0, POLLIN, 0}};
      ::poll(p, o_.commands ? 2 : 1, timeout);
      if (p[0].revents & POLLIN) receive();
      if (p[1].revents & (POLLIN | POLLHUP)) {
        char buf[512];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) return 0;
        line.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = line.find('\n')) != std::string::npos;) {
          const std::string cmd = line.substr(0, nl);
          line.erase(0, nl + 1);
          if (!command(cmd)) return 0;
        }
      }
      const auto t = Clock::now();
      if (t >= next_announce_) {
        announce_all();
        next_announce_ = Clock::time_point::max();
      }
      while (!collecting_.empty() && collecting_.front().due <= t) {
        Pending p = std::move(collecting_.front());
        collecting_.erase(collecting_.begin());
        answer_later(std::move(p.wanted));
      }
      while (!pending_.empty() && pending_.front().due <= t) {
        send_answers(pending_.front().wanted, nullptr, nullptr, o_.ttl, o_.ptr_ttl, !o_.ptr_only);
        pending_.erase(pending_.begin());
      }
    }
  }

 private:
  // What a query asked for: instance indices for PTR (all), for SRV/TXT, for A.
  struct Wanted {
    std::vector<int> ptr;
    std::vector<int> srv_txt;
    std::vector<int> a;
    std::vector<ResourceRecord> alone;  // a simple responder's answer: these records only
  };
  struct Pending {
    Clock::time_point due;
    Wanted wanted;
    sockaddr_in from{};  // a truncated query's sender, whose next packets add known answers
  };

  bool command(std::string cmd) {
    int only = -1;  // every instance
    if (cmd.rfind('@', 0) == 0) {
      const std::size_t space = cmd.find(' ');
      only = std::atoi(cmd.substr(1, space).c_str());
      cmd = space == std::string::npos ? "" : cmd.substr(space + 1);
      if (only < 0 || only >= static_cast<int>(instances_.size())) {
        std::fprintf(stderr, "kd_test_responder: no instance %d\n", only);
        return true;
      }
    }
    if (cmd == "announce") {
      announce_all(only);
    } else if (cmd.rfind("txt ", 0) == 0) {
      for (auto& in : instances_) {
        if (only < 0 || in.index == only) set_item(&in.txt, cmd.substr(4));
      }
      announce_all(only);
    } else if (cmd == "goodbye") {
      Wanted w;
      for (const auto& in : instances_) w.ptr.push_back(in.index);
      send_answers(w, nullptr, nullptr, 0, 0, false);
    } else if (cmd == "hostile") {
      hostile();
    } else if (cmd == "quit") {
      return false;
    }
    return true;
  }

  ResourceRecord ptr(const Instance& in, std::uint32_t ttl) const {
    ResourceRecord r;
    r.name = type_;
    r.type = RrType::PTR;
    r.ttl = ttl;
    r.data = discovery::wire::PtrData{in.name};
    return r;
  }
  ResourceRecord srv(const Instance& in, std::uint32_t ttl) const {
    ResourceRecord r;
    r.name = in.name;
    r.type = RrType::SRV;
    r.cache_flush = true;
    r.ttl = ttl;
    r.data = discovery::wire::SrvData{0, 0, 80, in.host};
    return r;
  }
  ResourceRecord txt(const Instance& in, std::uint32_t ttl) const {
    ResourceRecord r;
    r.name = in.name;
    r.type = RrType::TXT;
    r.cache_flush = true;
    r.ttl = txt_ttl(ttl);
    char mac[32];
    std::snprintf(mac, sizeof mac, "mac=00:1b:66:%02x:%02x:%02x", (in.device >> 16) & 0xff,
                  (in.device >> 8) & 0xff, in.device & 0xff);
    discovery::wire::TxtData t;
    t.strings = {mac, "serial=" + std::to_string(100000 + in.device), "con_type=ethernet"};
    for (const auto& item : in.txt) set_item(&t.strings, item);
    r.data = t;
    return r;
  }
  // The TXT's TTL where the other records of an instance get `ttl`: its own, capped as theirs are
  // (a legacy answer's cap).
  std::uint32_t txt_ttl(std::uint32_t ttl) const {
    return ttl == o_.ttl ? o_.txt_ttl : std::min(ttl, o_.txt_ttl);
  }
  std::vector<ResourceRecord> a(const Instance& in, std::uint32_t ttl) const {
    std::vector<ResourceRecord> out;
    for (const auto& address : in.addresses) {
      ResourceRecord r;
      r.name = in.host;
      r.type = RrType::A;
      r.cache_flush = true;
      r.ttl = ttl;
      r.data = discovery::wire::AData{address};
      out.push_back(std::move(r));
    }
    return out;
  }
  ResourceRecord aaaa(const Instance& in, std::uint32_t ttl) const {
    ResourceRecord r;
    r.name = in.host;
    r.cache_flush = true;
    r.ttl = ttl;
    r.type = RrType::AAAA;
    r.data = discovery::wire::AaaaData{*in.address6};
    return r;
  }

  void announce_all(int only = -1) {
    Wanted w;
    for (const auto& in : instances_) {
      if (only < 0 || in.index == only) w.ptr.push_back(in.index);
    }
    send_answers(w, nullptr, nullptr, o_.ttl, o_.ptr_ttl, !o_.ptr_only);
  }

  // Sends the wanted records, several instances per packet. `to` set: a legacy unicast answer
  // echoing the query's id and questions.
  void send_answers(const Wanted& w, const sockaddr_in* to, const Message* query, std::uint32_t ttl,
                    std::uint32_t ptr_ttl, bool additionals = true) {
    auto flush = [&](MessageWriter& writer) {
      if (writer.empty()) return;
      const auto bytes = writer.finish();
      const sockaddr_in& dest = to != nullptr ? *to : group_;
      ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
               sizeof dest);
    };
    auto start = [&](MessageWriter& writer) {
      discovery::wire::Header h;
      h.flags = discovery::wire::kFlagQr | discovery::wire::kFlagAa;
      if (query != nullptr) {
        h.id = query->header.id;
        writer.set_header(h);
        for (const auto& q : query->questions) writer.add_question(q);
      } else {
        writer.set_header(h);
      }
    };
    const std::size_t per_packet = o_.devices ? 1 : kInstancesPerPacket;
    for (std::size_t i = 0; i < w.ptr.size(); i += per_packet) {
      MessageWriter writer(kPacketLimit);
      start(writer);
      const std::size_t end = std::min(w.ptr.size(), i + per_packet);
      for (std::size_t j = i; j < end; ++j) writer.add_answer(ptr(instances_[w.ptr[j]], ptr_ttl));
      if (additionals) {
        for (std::size_t j = i; j < end; ++j) {
          const Instance& in = instances_[w.ptr[j]];
          writer.add_additional(srv(in, ttl));
          writer.add_additional(txt(in, ttl));
          for (const ResourceRecord& r : a(in, ttl)) writer.add_additional(r);
          if (in.address6) writer.add_additional(aaaa(in, ttl));
        }
      }
      flush(writer);
    }
    for (int index : w.srv_txt) {
      MessageWriter writer(kPacketLimit);
      start(writer);
      const Instance& in = instances_[index];
      writer.add_answer(srv(in, ttl));
      writer.add_answer(txt(in, ttl));
      for (const ResourceRecord& r : a(in, ttl)) writer.add_additional(r);
      flush(writer);
    }
    for (int index : w.a) {
      MessageWriter writer(kPacketLimit);
      start(writer);
      for (const ResourceRecord& r : a(instances_[index], ttl)) writer.add_answer(r);
      if (instances_[index].address6) writer.add_answer(aaaa(instances_[index], ttl));
      flush(writer);
    }
    if (!w.alone.empty()) {
      MessageWriter writer(kPacketLimit);
      start(writer);
      for (const ResourceRecord& r : w.alone) writer.add_answer(r);
      flush(writer);
    }
  }

  // What a simple responder answers to the question: the records of its name and type.
  std::vector<ResourceRecord> records_for(const discovery::wire::Question& q) const {
    std::vector<ResourceRecord> out;
    for (const auto& in : instances_) {
      if (q.type == RrType::PTR && q.name == type_) out.push_back(ptr(in, o_.ptr_ttl));
      if (q.type == RrType::SRV && q.name == in.name) out.push_back(srv(in, o_.ttl));
      if (q.type == RrType::TXT && q.name == in.name) out.push_back(txt(in, o_.ttl));
      if (q.type == RrType::A && q.name == in.host) {
        for (ResourceRecord& r : a(in, o_.ttl)) out.push_back(std::move(r));
      }
    }
    return out;
  }

  void receive() {
    std::vector<std::uint8_t> buf(9000);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      Message m;
      if (discovery::wire::parse_message({buf.data(), static_cast<std::size_t>(n)}, &m) !=
              discovery::wire::ParseError::none ||
          m.header.is_response()) {
        continue;
      }
      if (o_.devices && m.questions.empty()) {  // known answers following a truncated query
        for (Pending& p : collecting_) {
          if (p.from.sin_addr.s_addr == from.sin_addr.s_addr && p.from.sin_port == from.sin_port) {
            leave_out_known(m, &p.wanted);
          }
        }
        continue;
      }
      Wanted w;
      if (o_.simple != Options::Simple::no) {
        if (m.questions.empty() ||
            (o_.simple == Options::Simple::single && m.questions.size() != 1) ||
            ntohs(from.sin_port) != 5353) {
          continue;
        }
        w.alone = records_for(m.questions.front());
        if (w.alone.empty()) continue;
        answer_later(std::move(w));
        continue;
      }
      for (const auto& q : m.questions) {
        const bool any = q.type == RrType::ANY;
        for (const auto& in : instances_) {
          if ((any || q.type == RrType::PTR) && q.name == type_) {
            w.ptr.push_back(in.index);
          }
          if ((any || q.type == RrType::SRV || q.type == RrType::TXT) && q.name == in.name) {
            w.srv_txt.push_back(in.index);
          }
          if ((any || q.type == RrType::A) && q.name == in.host) {
            w.a.push_back(in.index);
          }
        }
      }
      auto dedupe = [](std::vector<int>& v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
      };
      dedupe(w.ptr);
      dedupe(w.srv_txt);
      dedupe(w.a);
      if (o_.ptr_only) {
        w.srv_txt.clear();
        w.a.clear();
      }
      if (o_.devices) {
        leave_out_known(m, &w);
        if (m.header.truncated() && ntohs(from.sin_port) == 5353) {
          Pending p{Clock::now() + std::chrono::milliseconds(kTruncatedWaitMs), std::move(w), from};
          collecting_.push_back(std::move(p));
          continue;
        }
      }
      if (w.ptr.empty() && w.srv_txt.empty() && w.a.empty()) continue;
      if (ntohs(from.sin_port) != 5353) {
        const std::uint32_t cap = std::min(o_.ttl, kLegacyTtlCap);
        send_answers(w, &from, &m, cap, std::min(o_.ptr_ttl, kLegacyTtlCap));
        continue;
      }
      answer_later(std::move(w));
    }
  }

  // The instances whose PTR the query lists as a known answer with at least half its TTL left
  // are not answered (RFC 6762 §7.1).
  void leave_out_known(const Message& m, Wanted* w) const {
    for (const ResourceRecord& known : m.answers) {
      if (known.type != RrType::PTR || !(known.name == type_) || known.ttl < o_.ptr_ttl / 2) {
        continue;
      }
      const auto& target = std::get<discovery::wire::PtrData>(known.data).target;
      std::erase_if(w->ptr, [&](int i) { return instances_[i].name == target; });
    }
  }

  // A multicast answer leaves after a random delay (RFC 6762 §6); each device's after its own.
  void answer_later(Wanted w) {
    if (o_.devices && w.ptr.size() > 1) {
      for (int index : w.ptr) {
        Wanted one;
        one.ptr = {index};
        answer_later(std::move(one));
      }
      w.ptr.clear();
      if (w.srv_txt.empty() && w.a.empty()) return;
    }
    std::uniform_int_distribution<int> delay(o_.delay_min, o_.delay_max);
    Pending p{Clock::now() + std::chrono::milliseconds(delay(rng_)), std::move(w)};
    pending_.insert(
        std::upper_bound(pending_.begin(), pending_.end(), p,
                         [](const Pending& x, const Pending& y) { return x.due < y.due; }),
        std::move(p));
  }

  void send_raw(const std::vector<std::uint8_t>& bytes, int fd = -1) {
    ::sendto(fd < 0 ? fd_ : fd, bytes.data(), bytes.size(), 0,
             reinterpret_cast<const sockaddr*>(&group_), sizeof group_);
  }

  // A response announcing a bogus instance "<label>" with the given header flags.
  std::vector<std::uint8_t> bogus(const std::string& label, std::uint16_t flags) {
    Instance in;
    in.name.append_label(label);
    in.name.append(type_);
    in.host = Name::dotted(label + ".local.");
    in.addresses = {{169, 254, 250, 250}};
    MessageWriter writer;
    discovery::wire::Header h;
    h.flags = flags;
    writer.set_header(h);
    writer.add_answer(ptr(in, o_.ptr_ttl));
    writer.add_answer(srv(in, o_.ttl));
    writer.add_answer(txt(in, o_.ttl));
    for (const ResourceRecord& r : a(in, o_.ttl)) writer.add_answer(r);
    return writer.finish();
  }

  void hostile() {
    using Bytes = std::vector<std::uint8_t>;
    const std::uint16_t response = discovery::wire::kFlagQr | discovery::wire::kFlagAa;
    // A header cut short.
    send_raw(Bytes{0, 0, 0x84, 0, 0});
    // One answer announced, none present.
    send_raw(Bytes{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    // An answer whose name points at itself.
    send_raw(Bytes{0,  0, 0x84, 0, 0, 0, 0, 1, 0,  0, 0, 0,    0xc0,
                   12, 0, 12,   0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 12});
    // Reserved label type 0x40.
    send_raw(Bytes{0,   0, 0x84, 0,  0, 0, 0, 1, 0, 0,  0, 0, 0x41,
                   'x', 0, 0,    12, 0, 1, 0, 0, 0, 60, 0, 1, 0});
    // An A record with 5 bytes of address.
    send_raw(Bytes{0, 0, 0x84, 0, 0, 0, 0, 1,  0, 0, 0, 0, 1, 'h', 0,
                   0, 1, 0,    1, 0, 0, 0, 60, 0, 5, 1, 2, 3, 4,   5});
    // A name longer than 255 octets built from a chain of pointers to long labels.
    {
      Bytes b{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
      std::size_t previous = 0;
      for (int i = 0; i < 6; ++i) {
        const std::size_t here = b.size();
        b.push_back(60);
        b.insert(b.end(), 60, 'n');
        if (previous == 0) {
          b.push_back(0);
        } else {
          b.push_back(static_cast<std::uint8_t>(0xc0 | (previous >> 8)));
          b.push_back(static_cast<std::uint8_t>(previous & 0xff));
        }
        previous = here;
      }
      // the answer's name: a pointer to the last (longest) chain
      b.push_back(static_cast<std::uint8_t>(0xc0 | (previous >> 8)));
      b.push_back(static_cast<std::uint8_t>(previous & 0xff));
      const Bytes tail{0, 12, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 12};
      b.insert(b.end(), tail.begin(), tail.end());
      send_raw(b);
    }
    // Well-formed but not acceptable: error code, other opcode, a query carrying answers.
    send_raw(bogus("bogus-rcode", response | 3));
    send_raw(bogus("bogus-opcode", response | (1 << 11)));
    send_raw(bogus("bogus-query", 0));
    // Larger than the protocol allows (a valid message followed by padding): the receiver's
    // 9000-byte buffer truncates it.
    {
      Bytes big = bogus("bogus-big", response);
      big.resize(9100, 0);
      send_raw(big);
    }
    // From a port other than 5353.
    {
      const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
      ip_mreqn out{};
      out.imr_ifindex = static_cast<int>(::if_nametoindex(o_.iface.c_str()));
      ::setsockopt(other, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
      send_raw(bogus("bogus-port", response), other);
      ::close(other);
    }
    // Every prefix of a valid announcement, and random bytes.
    const Bytes valid = bogus("bogus-prefix", response);
    for (std::size_t n = 1; n < valid.size(); n += 7)
      send_raw(Bytes(valid.begin(), valid.begin() + n));
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> size(1, 600);
    for (int i = 0; i < 50; ++i) {
      Bytes b(static_cast<std::size_t>(size(rng_)));
      for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng_));
      if (b.size() > 2) b[2] |= 0x80;  // most of them claim to be responses
      send_raw(b);
    }
  }

  Options o_;
  std::mt19937 rng_;
  Name type_;
  std::vector<Instance> instances_;
  int fd_ = -1;
  sockaddr_in group_{};
  std::vector<Pending> pending_;
  std::vector<Pending> collecting_;  // truncated queries waiting for their known answers
  Clock::time_point next_announce_ = Clock::time_point::max();
};

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--iface") {
      o->iface = value();
    } else if (arg == "--address") {
      o->address = value();
    } else if (arg == "--type") {
      o->type = value();
    } else if (arg == "--prefix") {
      o->prefix = value();
    } else if (arg == "--count") {
      o->count = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--ttl") {
      o->ttl = static_cast<std::uint32_t>(std::atoi(value().c_str()));
      o->ptr_ttl = o->ttl;
      o->txt_ttl = o->ttl;
    } else if (arg == "--ptr-ttl") {
      o->ptr_ttl = static_cast<std::uint32_t>(std::atoi(value().c_str()));
    } else if (arg == "--txt-ttl") {
      o->txt_ttl = static_cast<std::uint32_t>(std::atoi(value().c_str()));
    } else if (arg == "--delay") {
      const std::string v = value();
      if (std::sscanf(v.c_str(), "%d-%d", &o->delay_min, &o->delay_max) != 2) return false;
    } else if (arg == "--txt") {
      o->txt.push_back(value());
    } else if (arg == "--announce") {
      o->announce = true;
    } else if (arg == "--no-commands") {
      o->commands = false;
    } else if (arg == "--ptr-only") {
      o->ptr_only = true;
    } else if (arg == "--devices") {
      o->devices = ::inet_pton(AF_INET, value().c_str(), o->first_address.data()) == 1;
      if (!o->devices) return false;
    } else if (arg == "--first-device") {
      o->first_device = std::max(0, std::atoi(value().c_str()));
    } else if (arg == "--host") {
      o->host = value();
    } else if (arg == "--more-address") {
      o->more_addresses.push_back(value());
    } else if (arg == "--source") {
      o->source = value();
    } else if (arg == "--simple") {
      const std::string v = value();
      if (v == "first") {
        o->simple = Options::Simple::first;
      } else if (v == "single") {
        o->simple = Options::Simple::single;
      } else {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace kd::responder

int main(int argc, char** argv) {
  kd::responder::Options options;
  if (!kd::responder::parse_options(argc, argv, &options)) {
    std::fprintf(stderr, "kd_test_responder: bad arguments\n");
    return 2;
  }
  kd::responder::Responder responder(options);
  if (!responder.open()) {
    std::perror("kd_test_responder: socket");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return responder.run();
}
