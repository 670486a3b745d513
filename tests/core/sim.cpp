#include "sim.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace kdtest {
namespace {

// Throws on a name that does not parse, so a typo in a test stops it instead of producing a wrong
// packet.
wire::Name name_of(const std::string& dotted) {
  wire::Name n;
  if (!wire::Name::from_dotted(dotted, &n)) {
    throw std::invalid_argument("bad name " + dotted);
  }
  return n;
}

wire::ResourceRecord record(const std::string& name, wire::RrType type, std::uint32_t ttl,
                            bool flush, wire::Rdata data) {
  wire::ResourceRecord rr;
  rr.name = name_of(name);
  rr.type = type;
  rr.ttl = ttl;
  rr.cache_flush = flush;
  rr.data = std::move(data);
  return rr;
}

}  // namespace

std::string numbered(const std::string& prefix, int n, const std::string& suffix) {
  std::string text = prefix;
  text += std::to_string(n);
  text += suffix;
  return text;
}

std::string instance_name(const std::string& label) { return label + "." + kType; }

wire::ResourceRecord ptr(const std::string& label, std::uint32_t ttl, const std::string& type) {
  // The cache-flush bit stays off because PTR records are shared: several instances have one under
  // the same type name, and a flush would claim to replace them all.
  return record(type, kPtr, ttl, false, wire::PtrData{name_of(label + "." + type)});
}
wire::ResourceRecord srv(const std::string& label, const std::string& target, std::uint16_t port,
                         std::uint32_t ttl, bool flush) {
  return record(instance_name(label), kSrv, ttl, flush, wire::SrvData{0, 0, port, name_of(target)});
}
wire::ResourceRecord txt(const std::string& label, std::vector<std::string> strings,
                         std::uint32_t ttl, bool flush) {
  return record(instance_name(label), kTxt, ttl, flush, wire::TxtData{std::move(strings)});
}
wire::ResourceRecord a(const std::string& host, std::array<std::uint8_t, 4> address,
                       std::uint32_t ttl, bool flush) {
  return record(host, kA, ttl, flush, wire::AData{address});
}
wire::ResourceRecord aaaa(const std::string& host, std::array<std::uint8_t, 16> address,
                          std::uint32_t ttl, bool flush) {
  return record(host, kAaaa, ttl, flush, wire::AaaaData{address});
}

std::vector<std::uint8_t> response(const std::vector<wire::ResourceRecord>& answers,
                                   const std::vector<wire::ResourceRecord>& additionals,
                                   std::uint16_t flags) {
  wire::Message m;
  m.header.flags = flags;
  m.answers = answers;
  m.additionals = additionals;
  auto bytes = wire::build_message(m);
  // An empty buffer means the message could not be built. Throwing keeps a test from delivering
  // nothing unnoticed; split a large batch over several responses.
  if (bytes.empty()) {
    throw std::invalid_argument("response does not fit");
  }
  return bytes;
}

std::vector<wire::ResourceRecord> announcement(const std::string& label, const std::string& host,
                                               std::array<std::uint8_t, 4> address,
                                               std::vector<std::string> txt_strings) {
  // The order PTR, SRV, TXT, A is relied on: tests change single records by their index.
  return {ptr(label), srv(label, host), txt(label, std::move(txt_strings)), a(host, address)};
}

std::vector<wire::ResourceRecord> legacy_records(const std::string& label, bool with_ptr) {
  std::vector<wire::ResourceRecord> records = {srv(label, "d.local.", 80, 10),
                                               txt(label, {"mac=1"}, 10),
                                               a("d.local.", {169, 254, 7, 7}, 10)};
  if (with_ptr) {
    records.insert(records.begin(), ptr(label, 10));
  }
  return records;
}

std::vector<std::uint8_t> query(const std::string& name, wire::RrType type,
                                const std::vector<wire::ResourceRecord>& known) {
  wire::Message m;
  wire::Question q;
  q.name = name_of(name);
  q.type = type;
  m.questions.push_back(q);
  m.answers = known;
  return wire::build_message(m);
}

wire::Message parse(const std::vector<std::uint8_t>& bytes) {
  wire::Message m;
  if (wire::parse_message(bytes, &m) != wire::ParseError::none) {
    throw std::invalid_argument("querier sent a malformed message");
  }
  return m;
}

bool Sent::asks(const std::string& name, wire::RrType type) const {
  const wire::Name n = name_of(name);
  // Name and type must match within the same question. Names are compared as wire::Name, not as
  // text.
  return std::any_of(message.questions.begin(), message.questions.end(),
                     [&](const wire::Question& q) { return q.type == type && q.name == n; });
}

Interface eth0() {
  Interface i;
  i.index = 1;
  i.name = "eth0";
  i.scope = i.name;
  i.subnets.push_back({IpAddress::v4({169, 254, 1, 1}), 16});
  i.subnets.push_back({IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 64});
  i.has_v4 = true;
  i.has_v6 = true;
  return i;
}

Interface eth1() {
  Interface i;
  i.index = 2;
  i.name = "eth1";
  i.scope = i.name;
  i.subnets.push_back({IpAddress::v4({198, 51, 100, 1}), 24});
  i.has_v4 = true;
  i.has_v6 = true;
  return i;
}

IpAddress peer_v4() { return IpAddress::v4({169, 254, 7, 7}); }
IpAddress peer_v6() {
  return IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 7}, 1);
}

Device& Device::answer(std::vector<Question> questions, std::vector<wire::ResourceRecord> records) {
  answers.push_back({std::move(questions), std::move(records), {}});
  return *this;
}

Device Device::answering_all(std::vector<wire::ResourceRecord> records) {
  std::vector<Question> questions;
  for (const wire::ResourceRecord& rr : records) {
    const std::string name = rr.name.to_dotted();
    // Records sharing a name and type give one question: an SRV and two A records of one host give
    // two questions, while all three records stay in the answer.
    if (std::none_of(questions.begin(), questions.end(),
                     [&](const Question& q) { return q.type == rr.type && q.name == name; })) {
      questions.push_back({name, rr.type});
    }
  }
  Device d;
  d.answer(std::move(questions), std::move(records));
  return d;
}

Sim::Sim(discovery::core::QuerierConfig config, std::vector<Interface> interfaces)
    : querier_(config), start_(TimePoint{} + 1000h), now_(start_) {
  querier_.set_interfaces(interfaces, now_);
  drain();
}

void Sim::browse(const std::string& type, discovery::core::WantedFn wanted) {
  // An explicit `wanted` wins. The lambda reads `resolve_added` when it is called, so a later
  // change takes effect, but it must not be unset, and the Sim must stay where it is.
  if (!wanted && resolve_added) {
    wanted = [this](std::string_view name) { return resolve_added(std::string(name)); };
  }
  querier_.browse(type, now_, std::move(wanted));
  drain();
}

void Sim::deliver(const std::vector<std::uint8_t>& bytes, std::uint32_t interface, IpAddress source,
                  std::uint16_t port, std::optional<IpAddress> destination) {
  discovery::core::Datagram d;
  d.interface = interface;
  d.source = source;
  d.source_port = port;
  d.destination = destination.value_or(discovery::core::mdns_group(source.family));
  d.bytes = bytes;
  querier_.handle_datagram(d, now_);
  drain();
}

void Sim::deliver_at(TimePoint at, const std::vector<std::uint8_t>& bytes, std::uint32_t interface,
                     IpAddress source, std::uint16_t port) {
  scheduled_.push_back({at, bytes, interface, source, port});
}

std::optional<discovery::ServiceInfo> Sim::resolve_now(const std::string& label) {
  const auto id = querier_.start_resolve(kType, instance_name(label), now_);
  drain();
  auto it = resolved.find(id);
  // Empty both when the resolve is still pending and when it ended without a result; `resolved`
  // tells them apart, having an entry only for the second. A pending resolve is not cancelled.
  return it == resolved.end() ? std::nullopt : it->second;
}

void Sim::drain() {
  for (bool resolving = true; resolving;) {
    resolving = false;
    while (auto t = querier_.poll_transmit()) {
      Sent s{now_, std::move(*t), {}};
      s.message = parse(s.transmit.bytes);
      sent.push_back(std::move(s));
      answer(sent.back());
      if (on_sent) {
        on_sent(sent.back());
      }
    }
    while (auto r = querier_.poll_resolve()) {
      resolved[r->id] = r->info;
      resolved_at[r->id] = now_;
    }
    if (poll_events) {
      while (auto e = querier_.poll_event()) {
        if (e->kind == EventKind::added && resolve_added && resolve_added(e->name)) {
          if (!resolve_from_event || (!e->record && !e->answers_nothing)) {
            querier_.start_resolve(e->type, e->name, now_);
            resolving = true;  // its result, and what it sent, are taken next
          }
        }
        events.push_back({now_, std::move(*e)});
      }
    }
  }
}

Device& Sim::add(Device device) {
  devices_.push_back(std::move(device));
  return devices_.back();
}

void Sim::answer(const Sent& s) {
  for (Device& d : devices_) {
    if (!d.on || d.interface != s.transmit.interface ||
        (d.family && *d.family != s.transmit.family)) {
      continue;
    }
    if (d.simple != Device::Simple::no) {
      answer_simply(d, s);
      continue;
    }
    for (Device::Answer& answer : d.answers) {
      if (std::any_of(answer.questions.begin(), answer.questions.end(),
                      [&](const Device::Question& q) { return s.asks(q.name, q.type); })) {
        answer.last_answered = s.at + d.delay;
        deliver_at(answer.last_answered, response(answer.records), d.interface, d.source);
      }
    }
  }
}

void Sim::answer_simply(Device& d, const Sent& s) {
  const auto& questions = s.message.questions;
  if (questions.empty() ||
      (d.simple == Device::Simple::one_question_queries && questions.size() != 1)) {
    return;
  }
  const wire::Question& q = questions.front();
  for (Device::Answer& answer : d.answers) {
    std::vector<wire::ResourceRecord> records;
    std::copy_if(
        answer.records.begin(), answer.records.end(), std::back_inserter(records),
        [&](const wire::ResourceRecord& rr) { return rr.type == q.type && rr.name == q.name; });
    if (!records.empty()) {
      answer.last_answered = s.at + d.delay;
      deliver_at(answer.last_answered, response(records), d.interface, d.source);
    }
  }
}

void Sim::run_until(TimePoint until) {
  constexpr int kMaxSteps = 200000;
  for (int step = 0; step < kMaxSteps; ++step) {
    TimePoint next = until;
    // Read afresh at each step, because a delivery or a time-out can move the next wake-up.
    const auto wake = querier_.next_wakeup();
    if (wake && *wake < next) {
      next = *wake;
    }
    // Of equal times the earliest scheduled is found first, so answers due together arrive in the
    // order they were scheduled.
    auto due = std::min_element(scheduled_.begin(), scheduled_.end(),
                                [](const Scheduled& x, const Scheduled& y) { return x.at < y.at; });
    // A delivery goes before a wake-up at the same instant. With `until` at 100 ms, a delivery at
    // 30 ms and a wake-up at 40 ms, the clock stops at 30, then at 40 unless the delivery moved
    // the wake-up, then at 100.
    if (due != scheduled_.end() && due->at <= next) {
      // Something scheduled for a time already past is delivered now; the clock does not step back
      // for it.
      now_ = std::max(now_, due->at);
      // Taken out before delivery, since deliver() can schedule more answers and so invalidate
      // `due`.
      Scheduled s = std::move(*due);
      scheduled_.erase(due);
      deliver(s.bytes, s.interface, s.source, s.port);
      continue;
    }
    if (wake && *wake <= until) {
      now_ = std::max(now_, *wake);
      querier_.handle_timeout(now_);
      drain();
      const auto after = querier_.next_wakeup();
      // A wake-up equal to `now_` is allowed, as more work may be due at once; if that never ends,
      // the step limit catches it.
      if (after && *after < now_) {
        throw std::logic_error("next_wakeup in the past after handle_timeout");
      }
      continue;
    }
    now_ = until;
    drain();
    return;
  }
  throw std::logic_error("livelock: too many steps");
}

// Returns copies, which stay valid as more events are logged.
std::vector<Seen> Sim::events_of(EventKind kind) const {
  std::vector<Seen> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [&](const Seen& s) { return s.event.kind == kind; });
  return out;
}

// The pointers lead into `sent`: they are valid only until it grows or is cleared, so use them
// before running the sim further.
std::vector<const Sent*> Sim::queries_for(const std::string& name, wire::RrType type) const {
  std::vector<const Sent*> out;
  for (const Sent& s : sent) {
    if (s.asks(name, type)) {
      out.push_back(&s);
    }
  }
  return out;
}

std::vector<const Sent*> browse_queries(const Sim& sim, std::uint32_t interface,
                                        discovery::core::Family family) {
  std::vector<const Sent*> out;
  for (const Sent* s : sim.queries_for(kType, kPtr)) {
    if (s->transmit.interface == interface && s->transmit.family == family) {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace kdtest
