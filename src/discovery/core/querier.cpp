// The querier: browsing, cache maintenance, resolution and browse events, driven by datagrams and
// time points given by the caller.
#include "discovery/core/querier.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "discovery/core/cache.hpp"
#include "discovery/core/instance.hpp"
#include "discovery/core/query_builder.hpp"
#include "discovery/core/random.hpp"
#include "discovery/core/service_view.hpp"
#include "discovery/wire/message.hpp"

namespace discovery::core {
namespace {

using namespace std::chrono_literals;
using wire::RrType;

constexpr std::uint16_t kMdnsPort = 5353;
constexpr auto type_of = [](RrType t) { return static_cast<std::uint16_t>(t); };

// Continuous querying (RFC 6762 §5.2).
constexpr std::int64_t kFirstQueryMinMs = 20;
constexpr std::int64_t kFirstQueryMaxMs = 120;
constexpr Duration kFirstInterval = 1s;
constexpr Duration kMaxInterval = 60min;
// Questions due this soon go out with the ones due now.
constexpr Duration kAggregation = 100ms;

// Record lifetimes (§10.1, §10.2).
constexpr Duration kGoodbyeDelay = 1s;
constexpr Duration kFlushDelay = 1s;
constexpr Duration kFlushAge = 1s;
constexpr std::uint32_t kMaxTtlSeconds = 24 * 3600;
// Cache maintenance at 80, 85, 90, 95 % of the TTL, plus 0-2 % (in per mille).
constexpr std::uint32_t kRefreshFirstPerMille = 800;
constexpr std::uint32_t kRefreshStepPerMille = 50;
constexpr std::uint32_t kRefreshJitterPerMille = 20;
constexpr std::uint8_t kRefreshSteps = 4;

// Records of one name and type (addresses of a host, SRV or TXT of an instance) kept per
// interface. PTR records of a service type are bounded by the cache limit only.
constexpr std::size_t kMaxRecordsPerName = 16;

// Passive observation of failures (§10.5).
constexpr std::uint8_t kPoofQueries = 2;
constexpr Duration kPoofWindow = 10s;
constexpr Duration kPoofDelay = 10s;
// Copies of one query (sent on IPv4 and IPv6, or repeated at once) count once.
constexpr Duration kPoofSameQuery = 500ms;

// Resolution: first query soon after the attempt starts, then with back-off; a present instance
// that is still incomplete when the attempt ends goes on being asked, up to once a minute.
constexpr Duration kResolveFirstInterval = 500ms;
constexpr Duration kResolveMaxInterval = 60s;

// Another host's query for our question, with no known answer that we would not list ourselves,
// counts as ours when ours is due this soon after it (§7.3).
constexpr Duration kDuplicateQuestionWindow = 1s;

// One-shot mode (§5.1, §6.7): answers carry TTLs of at most 10 s; the PTR is polled.
constexpr Duration kOneShotPoll = 8s;
constexpr int kOneShotMisses = 2;
constexpr Duration kOneShotLifetime = 30s;

// Our own queries come back to us with multicast loopback; remember what we sent.
constexpr Duration kEchoMemory = 2s;
constexpr std::size_t kMaxEchoes = 256;

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : bytes) {
    h = (h ^ b) * 0x100000001b3ULL;
  }
  return h;
}

struct InterfaceState {
  Interface info;
  RecordCache cache;
  bool maybe_evictable = true;  // something may have become unneeded since the last eviction
  // (Browse index, family) -> when another host last asked its question for us (§7.3).
  std::map<std::pair<std::size_t, Family>, TimePoint> asked_by_others;

  bool asked_for_us(std::size_t browse, Family family, TimePoint now) const {
    auto it = asked_by_others.find({browse, family});
    return it != asked_by_others.end() && now - it->second <= kDuplicateQuestionWindow;
  }
  InterfaceState(const Interface& i, std::size_t limit) : info(i), cache(limit) {}
};

struct Browse {
  std::string type;
  wire::Name type_name;
  TimePoint started{};
  TimePoint next_query{};
  Duration interval{};
  bool asked = false;  // its first query has left
  TimePoint last_poll = TimePoint::min();

  // The first query may go with others anywhere in its 20-120 ms window; later ones never leave
  // before their time, so intervals are at least 1 s and at least double (§5.2).
  bool due(TimePoint now, TimePoint horizon) const {
    if (!asked) {
      return next_query <= horizon && now >= started + std::chrono::milliseconds(kFirstQueryMinMs);
    }
    return next_query <= now;
  }
};

// The questions of one packet set, without duplicates.
class QuestionList {
 public:
  void add(const wire::Name& name, std::uint16_t type) {
    std::string key(name.labels_wire());
    for (char& c : key) c = wire::ascii_lower(c);
    key.push_back('\0');
    key.push_back(static_cast<char>(type >> 8));
    key.push_back(static_cast<char>(type & 0xff));
    if (seen_.insert(std::move(key)).second) {
      wire::Question q;
      q.name = name;
      q.type = type;
      list_.push_back(std::move(q));
    }
  }
  void add_all(const QuestionList& other) {
    for (const wire::Question& q : other.list_) {
      add(q.name, q.type);
    }
  }
  const std::vector<wire::Question>& list() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<wire::Question> list_;
  std::unordered_set<std::string> seen_;
};

struct View {
  bool has_srv = false;
  bool has_txt = false;
  bool complete = false;
  wire::Name target;
  ServiceInfo info;
};

// An instance name as events give it: "<label>.<type>", where the label is taken whole (it may
// hold dots, as in "Room.2._http._tcp.local."). Names not under the type split at every dot.
bool instance_from_text(std::string_view type, std::string_view name, wire::Name* out) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto strip = [](std::string_view t) {
    return !t.empty() && t.back() == '.' ? t.substr(0, t.size() - 1) : t;
  };
  const std::string_view t = strip(type);
  const std::string_view n = strip(name);
  wire::Name type_name;
  if (!t.empty() && n.size() > t.size() + 1 && n[n.size() - t.size() - 1] == '.' &&
      std::equal(t.begin(), t.end(), n.end() - static_cast<std::ptrdiff_t>(t.size()),
                 [&](char x, char y) { return lower(x) == lower(y); }) &&
      wire::Name::from_dotted(t, &type_name)) {
    wire::Name whole;
    if (whole.append_label(n.substr(0, n.size() - t.size() - 1)) && whole.append(type_name)) {
      *out = std::move(whole);
      return true;
    }
  }
  return wire::Name::from_dotted(name, out);
}

}  // namespace

struct Querier::Impl {
  QuerierConfig config;
  Random rng;
  std::map<std::uint32_t, std::unique_ptr<InterfaceState>> interfaces;
  std::vector<Browse> browses;
  std::unordered_map<wire::Name, std::unique_ptr<Instance>, wire::NameHash> instances;
  // SRV targets -> the instance of each cached SRV record naming it (one entry per record).
  std::unordered_map<wire::Name, std::vector<Instance*>, wire::NameHash> hosts;
  std::vector<wire::Name> orphan_hosts;
  std::unordered_map<ResolveId, Instance*> resolves;
  EventQueue events;
  std::vector<Instance*> dirty;
  std::vector<Instance*> candidates;
  std::deque<Transmit> transmits;
  std::deque<ResolveResult> results;
  struct Echo {
    std::uint64_t hash;
    std::size_t size;
    TimePoint until;
  };
  std::deque<Echo> echoes;
  ResolveId next_resolve_id = 1;
  std::uint64_t arrival = 0;
  TimePoint wakeup = TimePoint::max();
  Stats stats;
  wire::Message message;

  explicit Impl(const QuerierConfig& c) : config(c), rng(c.seed) {}

  void note(TimePoint t) { wakeup = std::min(wakeup, t); }

  Instance* find_instance(const wire::Name& name) const {
    auto it = instances.find(name);
    return it == instances.end() ? nullptr : it->second.get();
  }

  Instance* make_instance(const wire::Name& name, std::string_view type) {
    auto& slot = instances[name];
    if (!slot) {
      slot = std::make_unique<Instance>();
      slot->name = name;
      slot->type = std::string(type);
      wire::Name::from_dotted(type, &slot->type_name);
    }
    return slot.get();
  }

  void mark_dirty(Instance* in) {
    if (!in->dirty) {
      in->dirty = true;
      dirty.push_back(in);
    }
  }

  void mark_host_owners(const wire::Name& host, TimePoint now, bool learnt, bool loss,
                        bool unanswered) {
    auto it = hosts.find(host);
    if (it == hosts.end()) {
      return;
    }
    for (Instance* owner : it->second) {
      if (learnt) {
        owner->learnt_at = now;
      }
      owner->loss = owner->loss || loss;
      owner->unanswered = owner->unanswered || unanswered;
      mark_dirty(owner);
    }
  }

  // ---- record lifecycle -------------------------------------------------------------------

  Duration lifetime(std::uint32_t ttl) const {
    const Duration d = std::chrono::seconds(std::min(ttl, kMaxTtlSeconds));
    return config.one_shot ? std::max(d, kOneShotLifetime) : d;
  }

  void schedule_refresh(CachedRecord* r) {
    if (config.one_shot || r->ending() || r->refresh_step >= kRefreshSteps) {
      r->next_refresh = TimePoint::max();
      return;
    }
    const auto ttl_ms =
        std::chrono::milliseconds(std::chrono::seconds(std::min(r->rr.ttl, kMaxTtlSeconds)))
            .count();
    const std::uint32_t per_mille =
        kRefreshFirstPerMille + kRefreshStepPerMille * r->refresh_step +
        static_cast<std::uint32_t>(rng.between(0, kRefreshJitterPerMille));
    r->next_refresh = r->received + std::chrono::milliseconds(ttl_ms * per_mille / 1000);
    note(r->next_refresh);
  }

  void renew(CachedRecord* r, std::uint32_t ttl, TimePoint now) {
    r->rr.ttl = ttl;
    r->received = now;
    r->end = CachedRecord::End::none;
    r->poof_count = 0;
    r->expiry = now + lifetime(ttl);
    r->refresh_step = 0;
    schedule_refresh(r);
    note(r->expiry);
  }

  void end_soon(CachedRecord* r, TimePoint when, CachedRecord::End why) {
    r->end = why;
    r->expiry = std::min(r->expiry, when);
    r->next_refresh = TimePoint::max();
    mark_evictable();
    note(r->expiry);
  }

  void on_inserted(const InterfaceState& s, const CachedRecord* r, TimePoint now) {
    switch (static_cast<RrType>(r->rr.type)) {
      case RrType::PTR: {
        Instance* in = find_instance(std::get<wire::PtrData>(r->rr.data).target);
        if (in != nullptr) {
          in->ptr_interfaces.push_back(s.info.index);
          in->ptr_interface = s.info.index;
          in->last_ptr_seen = now;
          mark_dirty(in);
        }
        break;
      }
      case RrType::SRV:
      case RrType::TXT: {
        Instance* in = find_instance(r->rr.name);
        if (in != nullptr) {
          if (r->rr.type == type_of(RrType::SRV)) {
            hosts[std::get<wire::SrvData>(r->rr.data).target].push_back(in);
          }
          in->learnt_at = now;
          mark_dirty(in);
        }
        break;
      }
      case RrType::A:
      case RrType::AAAA:
        mark_host_owners(r->rr.name, now, true, false, false);
        break;
      default:
        break;
    }
  }

  // Called before the record leaves the cache. `expired`: it reached its expiry (as opposed to
  // being dropped with its interface or purged because nothing needs it any more).
  void on_erased(const InterfaceState& s, const CachedRecord* r, bool expired, TimePoint now) {
    const bool unanswered = expired && r->unanswered();
    switch (static_cast<RrType>(r->rr.type)) {
      case RrType::PTR: {
        Instance* in = find_instance(std::get<wire::PtrData>(r->rr.data).target);
        if (in != nullptr) {
          auto pos = std::find(in->ptr_interfaces.begin(), in->ptr_interfaces.end(), s.info.index);
          if (pos != in->ptr_interfaces.end()) {
            in->ptr_interfaces.erase(pos);
          }
          if (unanswered && !in->has_ptr()) {
            restart_browse(in->type_name, now);
          }
          mark_dirty(in);
        }
        break;
      }
      case RrType::SRV: {
        const wire::Name& target = std::get<wire::SrvData>(r->rr.data).target;
        auto it = hosts.find(target);
        Instance* in = find_instance(r->rr.name);
        if (it != hosts.end()) {
          auto& owners = it->second;
          auto pos = std::find(owners.begin(), owners.end(), in);
          if (pos != owners.end()) {
            owners.erase(pos);
          }
          if (owners.empty()) {
            orphan_hosts.push_back(target);
            hosts.erase(it);
          }
        }
        if (in != nullptr) {
          in->loss = in->loss || expired;
          in->unanswered = in->unanswered || unanswered;
          mark_dirty(in);
        }
        break;
      }
      case RrType::TXT:
        if (Instance* in = find_instance(r->rr.name)) {
          mark_dirty(in);
        }
        break;
      case RrType::A:
      case RrType::AAAA:
        mark_host_owners(r->rr.name, now, false, expired, unanswered);
        break;
      default:
        break;
    }
  }

  void remove_record(InterfaceState& s, CachedRecord* r, bool expired, TimePoint now) {
    on_erased(s, r, expired, now);
    s.cache.erase(r);
  }

  // A device was lost because nobody answered for it: it may only have been cut off (a Wi-Fi dip,
  // a switch reboot), so its browse query is brought forward and its schedule starts again at 1 s.
  void restart_browse(const wire::Name& type_name, TimePoint now) {
    if (config.one_shot) {
      return;
    }
    for (Browse& b : browses) {
      if (b.type_name == type_name && b.next_query > now + kFirstInterval) {
        b.next_query = now + kFirstInterval;
        b.interval = kFirstInterval * 2;
        note(b.next_query);
      }
    }
  }

  // A record that no present instance needs: the first to go when the cache is full.
  bool needed(const CachedRecord& r) {
    if (r.ending()) {
      return false;
    }
    switch (static_cast<RrType>(r.rr.type)) {
      case RrType::PTR:
        return true;
      case RrType::SRV:
      case RrType::TXT: {
        const Instance* in = find_instance(r.rr.name);
        return in != nullptr && (in->present || !in->pending.empty());
      }
      case RrType::A:
      case RrType::AAAA: {
        auto it = hosts.find(r.rr.name);
        if (it == hosts.end()) {
          return false;
        }
        return std::any_of(it->second.begin(), it->second.end(),
                           [](const Instance* in) { return in->present || !in->pending.empty(); });
      }
      default:
        return false;
    }
  }

  void mark_evictable() {
    for (auto& [index, s] : interfaces) {
      s->maybe_evictable = true;
    }
  }

  void evict(InterfaceState& s, TimePoint now) {
    if (!s.maybe_evictable) {
      return;
    }
    s.maybe_evictable = false;
    for (CachedRecord* r : s.cache.snapshot()) {
      if (!needed(*r)) {
        remove_record(s, r, false, now);
      }
    }
  }

  // Stores (or renews, or ends) one record received in a response on interface s.
  void store(InterfaceState& s, const wire::ResourceRecord& rr, TimePoint now) {
    CachedRecord* r = s.cache.find(rr);
    const bool is_ptr = rr.type == type_of(RrType::PTR);
    if (rr.ttl == 0) {  // goodbye
      if (r != nullptr && !(r->ending() && r->expiry <= now + kGoodbyeDelay)) {
        end_soon(r, now + kGoodbyeDelay, CachedRecord::End::goodbye);
        mark_owners(*r, now);
      }
      return;
    }
    // Cache-flush: other records of the name and type are replaced. PTR records of a service
    // type are shared, so the bit is not honoured there.
    if (rr.cache_flush && !is_ptr) {
      for (CachedRecord* other : s.cache.group(rr.name, rr.type)) {
        if (other != r && other->rr.rrclass == rr.rrclass && other->received + kFlushAge < now &&
            !(other->ending() && other->expiry <= now + kFlushDelay)) {
          end_soon(other, now + kFlushDelay, CachedRecord::End::flushed);
          mark_owners(*other, now);
        }
      }
    }
    if (r != nullptr) {
      const bool was_ending = r->ending();
      renew(r, rr.ttl, now);
      r->rr.cache_flush = rr.cache_flush;
      if (is_ptr) {
        if (Instance* in = find_instance(std::get<wire::PtrData>(rr.data).target)) {
          in->last_ptr_seen = now;
          in->ptr_interface = s.info.index;
        }
      }
      if (was_ending) {
        mark_owners(*r, now);
      }
      return;
    }
    if (!is_ptr && s.cache.group(rr.name, rr.type).size() >= kMaxRecordsPerName) {
      ++stats.cache_refused;
      return;
    }
    if (s.cache.full()) {
      evict(s, now);
      if (s.cache.full()) {
        ++stats.cache_refused;
        return;
      }
    }
    r = s.cache.insert(rr);
    r->first_seen = ++arrival;
    if (is_ptr) {
      Instance* in = make_instance(std::get<wire::PtrData>(rr.data).target, type_for(rr.name));
      if (!in->known) {  // events carry the type as browsed, however a resolve spelled it
        in->type = type_for(rr.name);
        in->type_name = rr.name;
      }
    }
    renew(r, rr.ttl, now);
    on_inserted(s, r, now);
  }

  void mark_owners(const CachedRecord& r, TimePoint now) {
    switch (static_cast<RrType>(r.rr.type)) {
      case RrType::PTR:
        if (Instance* in = find_instance(std::get<wire::PtrData>(r.rr.data).target)) {
          mark_dirty(in);
        }
        break;
      case RrType::SRV:
      case RrType::TXT:
        if (Instance* in = find_instance(r.rr.name)) {
          mark_dirty(in);
        }
        break;
      case RrType::A:
      case RrType::AAAA:
        mark_host_owners(r.rr.name, now, false, false, false);
        break;
      default:
        break;
    }
  }

  const std::string& type_for(const wire::Name& type_name) const {
    for (const Browse& b : browses) {
      if (b.type_name == type_name) {
        return b.type;
      }
    }
    static const std::string none;
    return none;
  }

  bool browsed(const wire::Name& name) const {
    return std::any_of(browses.begin(), browses.end(),
                       [&](const Browse& b) { return b.type_name == name; });
  }

  // ---- receiving ------------------------------------------------------------------------

  // §11: whatever was sent to the mDNS group came from this link, whatever its source address
  // (devices on another subnet of the same link are found). What was sent to one of our unicast
  // addresses must come from a subnet of the interface or from an IPv6 link-local address.
  static bool on_link(const InterfaceState& s, const Datagram& d) {
    if (d.destination && d.destination->is_mdns_group()) {
      return true;
    }
    if (d.source.family == Family::v6 && d.source.is_link_local()) {
      return true;
    }
    return std::any_of(s.info.subnets.begin(), s.info.subnets.end(),
                       [&](const Subnet& net) { return net.contains(d.source); });
  }

  bool is_echo(std::span<const std::uint8_t> bytes, TimePoint now) {
    while (!echoes.empty() && echoes.front().until <= now) {
      echoes.pop_front();
    }
    if (echoes.empty()) {
      return false;
    }
    const std::uint64_t h = fnv1a(bytes);
    return std::any_of(echoes.begin(), echoes.end(),
                       [&](const Echo& e) { return e.hash == h && e.size == bytes.size(); });
  }

  void remember_sent(std::span<const std::uint8_t> bytes, TimePoint now) {
    echoes.push_back(Echo{fnv1a(bytes), bytes.size(), now + kEchoMemory});
    while (echoes.size() > kMaxEchoes) {
      echoes.pop_front();
    }
  }

  // Another host asked a browse question of ours (QM) and listed no known answer that we would
  // not list ourselves: the answers it gets serve us too, so ours is due on this interface only
  // if it comes later than the window (§7.3).
  void note_duplicate_questions(InterfaceState& s, Family family, TimePoint now) {
    if (config.one_shot) {
      return;
    }
    for (const wire::Question& q : message.questions) {
      if (q.unicast_response || q.qclass != wire::kClassIn || q.type != type_of(RrType::PTR)) {
        continue;
      }
      for (std::size_t i = 0; i < browses.size(); ++i) {
        if (!(browses[i].type_name == q.name)) {
          continue;
        }
        const bool ours_cover_theirs =
            std::all_of(message.answers.begin(), message.answers.end(), [&](const auto& rr) {
              if (rr.type != q.type || !(rr.name == q.name)) {
                return true;
              }
              const CachedRecord* r = s.cache.find(rr);
              return r != nullptr && listed_as_known(*r, now);
            });
        if (ours_cover_theirs) {
          s.asked_by_others[{i, family}] = now;
        }
      }
    }
  }

  // Another host's query: records it should have been answered with are counted toward the
  // passive failure observation.
  void observe_query(InterfaceState& s, const Datagram& d, TimePoint now) {
    if (d.source_port != kMdnsPort || message.header.truncated() || !on_link(s, d)) {
      return;
    }
    note_duplicate_questions(s, d.source.family, now);
    std::unordered_set<const CachedRecord*> known;
    for (const wire::ResourceRecord& rr : message.answers) {
      if (const CachedRecord* r = s.cache.find(rr)) {
        known.insert(r);
      }
    }
    // Each group of records is looked at once per query, however often it is asked for.
    std::unordered_set<const void*> visited;
    static constexpr std::uint16_t kAnyTypes[] = {type_of(RrType::PTR), type_of(RrType::SRV),
                                                  type_of(RrType::TXT), type_of(RrType::A),
                                                  type_of(RrType::AAAA)};
    for (const wire::Question& q : message.questions) {
      if (q.unicast_response || q.qclass != wire::kClassIn) {
        continue;
      }
      std::span<const std::uint16_t> types(&q.type, 1);
      if (q.type == type_of(RrType::ANY)) {
        types = kAnyTypes;
      }
      for (std::uint16_t type : types) {
        const auto group = s.cache.group(q.name, type);
        if (group.empty() || !visited.insert(group.data()).second) {
          continue;
        }
        for (CachedRecord* r : group) {
          if (r->ending() || known.count(r) != 0) {
            continue;
          }
          if (r->poof_count != 0 && now - r->poof_last < kPoofSameQuery) {
            continue;  // the same query again, on the other family
          }
          r->poof_last = now;
          if (r->poof_count == 0 || now - r->poof_first > kPoofWindow) {
            r->poof_count = 1;
            r->poof_first = now;
          } else if (r->poof_count < kPoofQueries && ++r->poof_count == kPoofQueries) {
            r->end = CachedRecord::End::failed;
            r->expiry = std::min(r->expiry, now + kPoofDelay);
            note(r->expiry);
          }
        }
      }
    }
  }

  // The codec gives known types their parsed form; anything else is not used.
  static bool structured(const wire::ResourceRecord& rr) {
    switch (static_cast<RrType>(rr.type)) {
      case RrType::SRV:
        return std::holds_alternative<wire::SrvData>(rr.data);
      case RrType::TXT:
        return std::holds_alternative<wire::TxtData>(rr.data);
      case RrType::A:
        return std::holds_alternative<wire::AData>(rr.data);
      case RrType::AAAA:
        return std::holds_alternative<wire::AaaaData>(rr.data);
      default:
        return false;
    }
  }

  void handle_response(InterfaceState& s, TimePoint now) {
    // Instances first, then what they lead to, so one packet can carry a whole service.
    for (int pass = 0; pass < 3; ++pass) {
      for (const auto* section : {&message.answers, &message.additionals}) {
        for (const wire::ResourceRecord& rr : *section) {
          if (rr.rrclass != wire::kClassIn) {
            continue;
          }
          switch (static_cast<RrType>(rr.type)) {
            case RrType::PTR:
              if (pass == 0 && std::holds_alternative<wire::PtrData>(rr.data) && browsed(rr.name)) {
                const wire::Name& target = std::get<wire::PtrData>(rr.data).target;
                if (target.label_count() == rr.name.label_count() + 1 &&
                    target.parent() == rr.name) {
                  store(s, rr, now);
                }
              }
              break;
            case RrType::SRV:
            case RrType::TXT:
              if (pass == 1 && structured(rr) && find_instance(rr.name) != nullptr) {
                store(s, rr, now);
              }
              break;
            case RrType::A:
            case RrType::AAAA:
              if (pass == 2 && structured(rr) && hosts.count(rr.name) != 0) {
                store(s, rr, now);
              }
              break;
            default:
              break;
          }
        }
      }
    }
  }

  // ---- instances ------------------------------------------------------------------------

  const InterfaceState* interface_state(std::uint32_t index) const {
    auto it = interfaces.find(index);
    return it == interfaces.end() ? nullptr : it->second.get();
  }

  // The interface an instance takes its SRV, TXT and addresses from, so that a host on two links
  // with same-named devices never shows one device's address with the other's MAC. It stays the
  // same while it still holds the instance's PTR, so a device seen on two links does not flap;
  // otherwise it is the one its PTR was last received on. An instance without PTR (resolved by
  // name only) takes the interface with its newest SRV, or TXT.
  void choose_source(Instance* in) {
    const auto holds_ptr = [&](std::uint32_t index) {
      return std::find(in->ptr_interfaces.begin(), in->ptr_interfaces.end(), index) !=
             in->ptr_interfaces.end();
    };
    const InterfaceState* current = interface_state(in->source);
    if (in->has_ptr()) {
      if (current == nullptr || !holds_ptr(in->source)) {
        in->source = holds_ptr(in->ptr_interface) ? in->ptr_interface : in->ptr_interfaces.back();
      }
      return;
    }
    if (current != nullptr && !current->cache.group(in->name, type_of(RrType::SRV)).empty()) {
      return;
    }
    in->source = 0;
    for (RrType type : {RrType::SRV, RrType::TXT}) {
      const CachedRecord* newest = nullptr;
      for (const auto& [index, s] : interfaces) {
        for (const CachedRecord* r : s->cache.group(in->name, type_of(type))) {
          if (newest == nullptr || r->received > newest->received) {
            newest = r;
            in->source = index;
          }
        }
      }
      if (newest != nullptr) {
        return;
      }
    }
  }

  // What the instance's records on its source interface make of it.
  View view_of(const Instance& in) const {
    View v;
    v.info.name = in.name.to_dotted();
    const InterfaceState* s = interface_state(in.source);
    if (s == nullptr) {
      return v;
    }
    // Records being replaced or said goodbye to count only when nothing else is left.
    auto best = [&](std::uint16_t type) {
      const CachedRecord* chosen = nullptr;
      for (const CachedRecord* r : s->cache.group(in.name, type)) {
        if (chosen == nullptr ||
            (chosen->ending() != r->ending() ? chosen->ending() : r->received > chosen->received)) {
          chosen = r;
        }
      }
      return chosen;
    };
    const CachedRecord* srv = best(type_of(RrType::SRV));
    const CachedRecord* txt = best(type_of(RrType::TXT));
    v.has_txt = txt != nullptr;
    if (txt != nullptr) {
      v.info.txt = parse_txt(std::get<wire::TxtData>(txt->rr.data));
    }
    if (srv == nullptr) {
      return v;
    }
    const auto& data = std::get<wire::SrvData>(srv->rr.data);
    v.has_srv = true;
    v.target = data.target;
    v.info.server = data.target.to_dotted();
    v.info.port = data.port;
    // IPv4 first, then IPv6, each in the order received.
    std::vector<const CachedRecord*> found;
    for (RrType type : {RrType::A, RrType::AAAA}) {
      const auto group = s->cache.group(data.target, type_of(type));
      const std::size_t from = found.size();
      found.insert(found.end(), group.begin(), group.end());
      std::sort(found.begin() + static_cast<std::ptrdiff_t>(from), found.end(),
                [](const CachedRecord* x, const CachedRecord* y) {
                  return x->first_seen < y->first_seen;
                });
    }
    const bool all_ending =
        std::all_of(found.begin(), found.end(), [](const CachedRecord* r) { return r->ending(); });
    for (const CachedRecord* r : found) {
      if (r->ending() && !all_ending) {
        continue;
      }
      std::string text;
      if (r->rr.type == type_of(RrType::A)) {
        text = IpAddress::v4(std::get<wire::AData>(r->rr.data).address).to_string();
      } else {
        const IpAddress a = IpAddress::v6(std::get<wire::AaaaData>(r->rr.data).address);
        text = a.to_string();
        if (a.is_link_local()) {
          text += '%';
          text += s->info.name;
        }
      }
      v.info.addresses.push_back(std::move(text));
    }
    v.complete = txt != nullptr && !v.info.addresses.empty();
    return v;
  }

  void start_attempt(Instance* in, TimePoint now, TimePoint first_query) {
    in->attempt = true;
    in->attempt_deadline = now + config.resolve_timeout;
    in->next_query = first_query;
    in->query_interval = kResolveFirstInterval;
    note(in->next_query);
  }

  void answer_pending(Instance* in, const std::optional<ServiceInfo>& info) {
    if (info && !in->pending.empty()) {
      in->handed = info;
    }
    for (ResolveId id : in->pending) {
      resolves.erase(id);
      results.push_back(ResolveResult{id, info});
    }
    in->pending.clear();
  }

  // The instance is gone from the network: its PTR records leave every cache.
  void flush_ptrs(Instance* in, TimePoint now) {
    wire::ResourceRecord ptr;
    ptr.name = in->type_name;
    ptr.type = type_of(RrType::PTR);
    ptr.data = wire::PtrData{in->name};
    for (auto& [index, s] : interfaces) {
      if (CachedRecord* r = s->cache.find(ptr)) {
        remove_record(*s, r, false, now);
      }
    }
  }

  void settle(Instance* in, TimePoint now) {
    choose_source(in);
    View v = view_of(*in);
    bool present = in->has_ptr();
    // The SRV, or every address of its target, expired unanswered: the device is gone. (In
    // one-shot mode the PTR polls decide that; an expired record is asked for again instead.)
    if (present && in->loss && !config.one_shot) {
      const bool srv_lost = in->had_srv && !v.has_srv;
      const bool addresses_lost =
          in->had_address && v.has_srv && v.info.addresses.empty() && v.target == in->last_target;
      if (srv_lost || addresses_lost) {
        flush_ptrs(in, now);
        present = in->has_ptr();
        if (in->unanswered) {
          restart_browse(in->type_name, now);
        }
      }
    }
    in->loss = false;
    in->unanswered = false;
    in->had_srv = v.has_srv;
    in->had_address = !v.info.addresses.empty();
    in->last_target = v.target;

    if (present && !in->present) {
      in->present = true;
      in->missed_polls = 0;
      if (in->known) {
        in->cycled = true;
      }
      events.push(in);
      if (!in->attempt_running(now)) {
        start_attempt(in, now, now + rng.millis_between(kFirstQueryMinMs, kFirstQueryMaxMs));
      }
    } else if (!present && in->present) {
      in->present = false;
      mark_evictable();
      if (in->known) {
        events.push(in);
      }
    }

    if (v.complete) {
      if (in->present && in->known) {
        const bool change =
            in->last_info ? !same_content(*in->last_info, v.info) : in->gave_up(now);
        if (change) {
          in->changed = true;
          events.push(in);
        }
      }
      in->was_complete = true;
      in->last_info = std::move(v.info);
      answer_pending(in, in->last_info);
    } else {
      if (in->was_complete && in->present && !in->attempt_running(now)) {
        start_attempt(in, now, now + rng.millis_between(kFirstQueryMinMs, kFirstQueryMaxMs));
      }
      in->was_complete = false;
      if (!in->pending.empty()) {
        note(in->attempt_deadline);
      }
    }
    if (in->erasable() && !in->erase_candidate) {
      in->erase_candidate = true;
      candidates.push_back(in);
    }
  }

  void erase_instance(Instance* in) {
    auto node = instances.extract(in->name);
    if (node.empty()) {
      return;
    }
    // Its SRV and TXT records are needed no more; the instance is no longer findable, so
    // nothing is marked on the way.
    for (auto& [index, s] : interfaces) {
      for (std::uint16_t type : {type_of(RrType::SRV), type_of(RrType::TXT)}) {
        const auto group = s->cache.group(in->name, type);
        const std::vector<CachedRecord*> records(group.begin(), group.end());
        for (CachedRecord* r : records) {
          if (r->rr.type == type_of(RrType::SRV)) {
            // on_erased looks the instance up by name; drop its host entry here.
            const wire::Name& target = std::get<wire::SrvData>(r->rr.data).target;
            auto it = hosts.find(target);
            if (it != hosts.end()) {
              auto& owners = it->second;
              auto pos = std::find(owners.begin(), owners.end(), in);
              if (pos != owners.end()) {
                owners.erase(pos);
              }
              if (owners.empty()) {
                orphan_hosts.push_back(target);
                hosts.erase(it);
              }
            }
          }
          s->cache.erase(r);
        }
      }
    }
  }

  // Address records of hosts that no SRV record names any more.
  void purge_orphan_hosts(TimePoint now) {
    while (!orphan_hosts.empty()) {
      wire::Name host = std::move(orphan_hosts.back());
      orphan_hosts.pop_back();
      if (hosts.count(host) != 0) {
        continue;
      }
      for (auto& [index, s] : interfaces) {
        for (std::uint16_t type : {type_of(RrType::A), type_of(RrType::AAAA)}) {
          const auto group = s->cache.group(host, type);
          const std::vector<CachedRecord*> records(group.begin(), group.end());
          for (CachedRecord* r : records) {
            remove_record(*s, r, false, now);
          }
        }
      }
    }
  }

  void settle_all(TimePoint now) {
    for (std::size_t i = 0; i < dirty.size(); ++i) {
      Instance* in = dirty[i];
      in->dirty = false;
      settle(in, now);
    }
    dirty.clear();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      Instance* in = candidates[i];
      in->erase_candidate = false;
      if (in->erasable() && !in->dirty) {
        erase_instance(in);
      }
    }
    candidates.clear();
    purge_orphan_hosts(now);
    // Purging marks nothing: what is left in `dirty` now is settled next time.
    for (Instance* in : dirty) {
      in->dirty = false;
    }
    dirty.clear();
  }

  // ---- sending --------------------------------------------------------------------------

  void add_resolve_questions(const Instance& in, QuestionList* qs) {
    View v = view_of(in);
    if (!v.has_srv) {
      qs->add(in.name, type_of(RrType::SRV));
    }
    if (!v.has_txt) {
      qs->add(in.name, type_of(RrType::TXT));
    }
    if (v.has_srv && v.info.addresses.empty()) {
      qs->add(v.target, type_of(RrType::A));
      qs->add(v.target, type_of(RrType::AAAA));
    }
  }

  static std::int64_t remaining(const CachedRecord& r, TimePoint now) {
    return std::chrono::duration_cast<std::chrono::seconds>(r.expiry - now).count();
  }

  // Known answers (§7.1) carry their remaining TTL and are listed only while it is over half the
  // original. The PTR of an instance that is still incomplete is left out: its responder would
  // leave out the answer, and with it the records we are missing.
  bool listed_as_known(const CachedRecord& r, TimePoint now) const {
    if (r.ending() || remaining(r, now) * 2 <= static_cast<std::int64_t>(r.rr.ttl)) {
      return false;
    }
    if (r.rr.type == type_of(RrType::PTR)) {
      const Instance* in = find_instance(std::get<wire::PtrData>(r.rr.data).target);
      return in == nullptr || !in->present || in->was_complete;
    }
    return true;
  }

  void emit(InterfaceState& s, const QuestionList& qs, TimePoint now, bool v4 = true,
            bool v6 = true) {
    if (qs.empty()) {
      return;
    }
    std::vector<wire::ResourceRecord> known;
    if (!config.one_shot) {  // a responder would not answer a legacy query's known answers
      for (const wire::Question& q : qs.list()) {
        if (q.type != type_of(RrType::PTR)) {
          continue;
        }
        for (const CachedRecord* r : s.cache.group(q.name, q.type)) {
          if (listed_as_known(*r, now)) {
            known.push_back(r->rr);
            known.back().ttl = static_cast<std::uint32_t>(remaining(*r, now));
            known.back().cache_flush = false;
          }
        }
      }
    }
    std::vector<const wire::ResourceRecord*> listed;
    listed.reserve(known.size());
    for (const wire::ResourceRecord& rr : known) {
      listed.push_back(&rr);
    }
    for (std::vector<std::uint8_t>& bytes : build_queries(qs.list(), listed)) {
      remember_sent(bytes, now);
      if (s.info.has_v4 && v4) {
        transmits.push_back(Transmit{s.info.index, Family::v4, bytes, std::nullopt, kMdnsPort});
      }
      if (s.info.has_v6 && v6) {
        transmits.push_back(
            Transmit{s.info.index, Family::v6, std::move(bytes), std::nullopt, kMdnsPort});
      }
    }
  }

  // One-shot mode: before each poll, instances whose PTR did not come back since the previous
  // one count a miss; two in a row and they are gone.
  void count_poll_misses(Browse& b, TimePoint now) {
    std::vector<Instance*> gone;
    for (auto& [name, in] : instances) {
      if (!in->present || !(in->type_name == b.type_name)) {
        continue;
      }
      if (in->last_ptr_seen < b.last_poll) {
        if (++in->missed_polls >= kOneShotMisses) {
          gone.push_back(in.get());
        }
      } else {
        in->missed_polls = 0;
      }
    }
    b.last_poll = now;
    for (Instance* in : gone) {
      flush_ptrs(in, now);
    }
  }

  // Questions due within the aggregation window go with whatever leaves now; browse queries
  // never leave before their schedule allows.
  void send_due(TimePoint now) {
    const TimePoint horizon = now + kAggregation;
    std::vector<std::size_t> due_browses;
    for (std::size_t i = 0; i < browses.size(); ++i) {
      if (browses[i].due(now, horizon)) {
        due_browses.push_back(i);
        if (config.one_shot) {
          count_poll_misses(browses[i], now);
        }
      }
    }
    std::vector<Instance*> due_resolves;
    for (auto& [name, in] : instances) {
      if (in->asking(now) && in->next_query <= horizon) {
        due_resolves.push_back(in.get());
      }
    }
    for (auto& [index, s] : interfaces) {
      // Browse questions that another host has just asked on this link and family are left out
      // there.
      QuestionList v4;
      QuestionList v6;
      for (std::size_t i : due_browses) {
        if (!s->asked_for_us(i, Family::v4, now)) {
          v4.add(browses[i].type_name, type_of(RrType::PTR));
        }
        if (!s->asked_for_us(i, Family::v6, now)) {
          v6.add(browses[i].type_name, type_of(RrType::PTR));
        }
      }
      QuestionList qs;
      if (!config.one_shot) {
        s->cache.for_each([&](CachedRecord& r) {
          if (r.ending() || r.next_refresh > horizon) {
            return;
          }
          qs.add(r.rr.name, r.rr.type);
          while (r.refresh_step < kRefreshSteps && r.next_refresh <= horizon) {
            ++r.refresh_step;
            schedule_refresh(&r);
          }
        });
      }
      for (const Instance* in : due_resolves) {
        add_resolve_questions(*in, &qs);
      }
      if (v4.list().size() == v6.list().size()) {  // both hold the same questions
        v4.add_all(qs);
        emit(*s, v4, now);
      } else {
        v4.add_all(qs);
        v6.add_all(qs);
        emit(*s, v4, now, true, false);
        emit(*s, v6, now, false, true);
      }
    }
    for (std::size_t i : due_browses) {
      Browse& b = browses[i];
      b.asked = true;
      b.next_query = now + b.interval;
      b.interval = config.one_shot ? kOneShotPoll : std::min(b.interval * 2, kMaxInterval);
      note(b.next_query);
    }
    for (Instance* in : due_resolves) {
      in->next_query = now + in->query_interval;
      in->query_interval = std::min(in->query_interval * 2, kResolveMaxInterval);
      note(in->next_query);
    }
  }

  // Every browse question at once on one interface, outside the schedule: for an interface,
  // family or address that has just become usable, or after sends on it failed.
  void ask_browses_now(InterfaceState& s, TimePoint now, bool v4, bool v6) {
    QuestionList qs;
    for (const Browse& b : browses) {
      qs.add(b.type_name, type_of(RrType::PTR));
    }
    emit(s, qs, now, v4, v6);
  }

  // ---- timers -------------------------------------------------------------------------

  void expire(TimePoint now) {
    for (auto& [index, s] : interfaces) {
      std::vector<CachedRecord*> due;
      s->cache.for_each([&](CachedRecord& r) {
        if (r.expiry <= now) {
          due.push_back(&r);
        }
      });
      for (CachedRecord* r : due) {
        remove_record(*s, r, true, now);
      }
    }
  }

  void give_up_resolves(TimePoint now) {
    for (auto& [name, in] : instances) {
      if (!in->pending.empty() && in->gave_up(now)) {
        answer_pending(in.get(), std::nullopt);
        mark_dirty(in.get());
      }
    }
  }

  void recompute_wakeup(TimePoint now) {
    TimePoint t = TimePoint::max();
    for (const Browse& b : browses) {
      t = std::min(t, b.next_query);
    }
    for (auto& [index, s] : interfaces) {
      s->cache.for_each([&](const CachedRecord& r) {
        t = std::min(t, r.expiry);
        if (!config.one_shot && !r.ending()) {
          t = std::min(t, r.next_refresh);
        }
      });
    }
    for (const auto& [name, in] : instances) {
      if (in->asking(now)) {
        t = std::min(t, in->next_query);
      }
      if (!in->pending.empty()) {
        t = std::min(t, in->attempt_deadline);
      }
    }
    wakeup = t;
  }
};

Querier::Querier(const QuerierConfig& config) : impl_(std::make_unique<Impl>(config)) {}
Querier::~Querier() = default;

void Querier::set_interfaces(const std::vector<Interface>& interfaces, TimePoint now) {
  Impl& m = *impl_;
  std::vector<std::uint32_t> added;
  for (auto it = m.interfaces.begin(); it != m.interfaces.end();) {
    const bool kept = std::any_of(interfaces.begin(), interfaces.end(),
                                  [&](const Interface& i) { return i.index == it->first; });
    if (kept) {
      ++it;
      continue;
    }
    InterfaceState& s = *it->second;
    for (CachedRecord* r : s.cache.snapshot()) {
      m.remove_record(s, r, false, now);
    }
    it = m.interfaces.erase(it);
  }
  // Interfaces, families and addresses that became usable are asked at once: a renumbered host
  // may have missed answers, and a new interface's cache is empty.
  const auto gained = [](const Interface& before, const Interface& after, Family family) {
    const bool usable = family == Family::v4 ? after.has_v4 : after.has_v6;
    const bool was_usable = family == Family::v4 ? before.has_v4 : before.has_v6;
    if (!usable) {
      return false;
    }
    return !was_usable ||
           std::any_of(after.subnets.begin(), after.subnets.end(), [&](const Subnet& net) {
             return net.address.family == family &&
                    std::none_of(before.subnets.begin(), before.subnets.end(),
                                 [&](const Subnet& old) { return old.address == net.address; });
           });
  };
  for (const Interface& i : interfaces) {
    auto found = m.interfaces.find(i.index);
    if (found != m.interfaces.end()) {
      InterfaceState& s = *found->second;
      const bool gained_v4 = gained(s.info, i, Family::v4);
      const bool gained_v6 = gained(s.info, i, Family::v6);
      s.info = i;
      if (gained_v4 || gained_v6) {
        m.ask_browses_now(s, now, gained_v4, gained_v6);
      }
      continue;
    }
    m.interfaces.emplace(i.index,
                         std::make_unique<InterfaceState>(i, m.config.cache_limit_per_interface));
    added.push_back(i.index);
  }
  for (std::uint32_t index : added) {
    m.ask_browses_now(*m.interfaces.at(index), now, true, true);
  }
  m.settle_all(now);
}

void Querier::ask_again(std::uint32_t interface, Family family, TimePoint now) {
  Impl& m = *impl_;
  auto found = m.interfaces.find(interface);
  if (found != m.interfaces.end()) {
    m.ask_browses_now(*found->second, now, family == Family::v4, family == Family::v6);
  }
}

void Querier::browse(std::string_view type, TimePoint now) {
  Impl& m = *impl_;
  wire::Name name;
  if (!wire::Name::from_dotted(type, &name) || m.browsed(name)) {
    return;
  }
  Browse b;
  b.type = std::string(type);
  b.type_name = std::move(name);
  b.started = now;
  b.next_query = now + m.rng.millis_between(kFirstQueryMinMs, kFirstQueryMaxMs);
  b.interval = m.config.one_shot ? kOneShotPoll : kFirstInterval;
  m.note(b.next_query);
  m.browses.push_back(std::move(b));
}

ResolveId Querier::start_resolve(std::string_view type, std::string_view name, TimePoint now) {
  Impl& m = *impl_;
  const ResolveId id = m.next_resolve_id++;
  wire::Name instance_name;
  if (!instance_from_text(type, name, &instance_name) || instance_name.label_count() < 2) {
    m.results.push_back(ResolveResult{id, std::nullopt});
    return id;
  }
  Instance* in = m.find_instance(instance_name);
  if (in == nullptr) {
    in = m.make_instance(instance_name, type);
  }
  m.choose_source(in);
  View v = m.view_of(*in);
  if (v.complete) {
    in->handed = v.info;
    m.results.push_back(ResolveResult{id, v.info});
    m.mark_dirty(in);
    m.settle_all(now);
    return id;
  }
  if (in->gave_up(now) && in->learnt_at <= in->attempt_deadline) {
    m.results.push_back(ResolveResult{id, std::nullopt});
    m.mark_dirty(in);
    m.settle_all(now);
    return id;
  }
  if (!in->attempt_running(now)) {
    m.start_attempt(in, now, now);
  }
  in->pending.push_back(id);
  m.resolves.emplace(id, in);
  m.note(in->attempt_deadline);
  m.send_due(now);
  return id;
}

void Querier::cancel_resolve(ResolveId id) {
  Impl& m = *impl_;
  auto it = m.resolves.find(id);
  if (it == m.resolves.end()) {
    return;
  }
  Instance* in = it->second;
  m.resolves.erase(it);
  std::erase(in->pending, id);
  if (in->erasable() && !in->dirty) {
    m.erase_instance(in);
    m.purge_orphan_hosts(TimePoint{});
    for (Instance* d : m.dirty) {
      d->dirty = false;
    }
    m.dirty.clear();
  }
}

void Querier::handle_datagram(const Datagram& d, TimePoint now) {
  Impl& m = *impl_;
  ++m.stats.datagrams;
  auto found = m.interfaces.find(d.interface);
  if (found == m.interfaces.end()) {
    ++m.stats.dropped_not_accepted;
    return;
  }
  InterfaceState& s = *found->second;
  const bool query = d.bytes.size() > 2 && (d.bytes[2] & 0x80) == 0;
  if (query && m.is_echo(d.bytes, now)) {
    return;  // our own query, looped back
  }
  if (wire::parse_message(d.bytes, &m.message) != wire::ParseError::none) {
    ++m.stats.dropped_malformed;
    return;
  }
  if (!m.message.header.is_response()) {
    m.observe_query(s, d, now);
    return;
  }
  if (m.message.header.opcode() != 0 || m.message.header.rcode() != 0 ||
      d.source_port != kMdnsPort || !m.on_link(s, d)) {
    ++m.stats.dropped_not_accepted;
    return;
  }
  m.handle_response(s, now);
  m.settle_all(now);
}

void Querier::handle_timeout(TimePoint now) {
  Impl& m = *impl_;
  m.expire(now);
  m.settle_all(now);
  m.give_up_resolves(now);
  m.send_due(now);
  m.settle_all(now);
  m.recompute_wakeup(now);
}

std::optional<Transmit> Querier::poll_transmit() {
  Impl& m = *impl_;
  if (m.transmits.empty()) {
    return std::nullopt;
  }
  Transmit t = std::move(m.transmits.front());
  m.transmits.pop_front();
  return t;
}

std::optional<BrowseEvent> Querier::poll_event() {
  Impl& m = *impl_;
  std::vector<Instance*> left;
  std::optional<BrowseEvent> event = m.events.poll(&left);
  for (Instance* in : left) {
    if (in->erasable() && !in->dirty && !in->erase_candidate) {
      m.erase_instance(in);
    }
  }
  m.purge_orphan_hosts(TimePoint{});
  for (Instance* d : m.dirty) {
    d->dirty = false;
  }
  m.dirty.clear();
  return event;
}

std::optional<ResolveResult> Querier::poll_resolve() {
  Impl& m = *impl_;
  if (m.results.empty()) {
    return std::nullopt;
  }
  ResolveResult r = std::move(m.results.front());
  m.results.pop_front();
  return r;
}

std::optional<TimePoint> Querier::next_wakeup() const {
  if (impl_->wakeup == TimePoint::max()) {
    return std::nullopt;
  }
  return impl_->wakeup;
}

Querier::Stats Querier::stats() const {
  Stats s = impl_->stats;
  s.cache_records = 0;
  for (const auto& [index, state] : impl_->interfaces) {
    s.cache_records += state->cache.size();
  }
  s.instances = impl_->instances.size();
  s.pending_events = impl_->events.size();
  return s;
}

}  // namespace discovery::core
