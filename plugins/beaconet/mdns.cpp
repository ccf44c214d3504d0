/*
 * Announces and finds services by multicast DNS through one UDP socket that a Responder owns. Its
 * thread hands each packet it accepts to handle(), which answers queries from the owned services
 * or, while a type is browsed, files response records in a cache that found() reads. Between
 * packets the same thread sends due repeat announcements, repeats browse queries and rechecks the
 * interfaces. Callers register, unregister and browse from their own threads, so mu_ guards the
 * shared lists and the cache. send() takes mu_ itself, so it must be called with that mutex
 * released. The free functions at the end wrap a Responder for one listening window or for an
 * endless announcement.
 */
#include "plugins/beaconet/mdns.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "lib/text/text.hpp"

namespace beaconet {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint16_t kPort = 5353;
constexpr std::uint32_t kGroup = 0xe00000fb;  // 224.0.0.251
// Longest single wait of the receive loop and of the sleeping callers, so a stop request or a due
// timer is noticed within about this time.
constexpr auto kPoll = std::chrono::milliseconds(100);

std::string err(int e) { return std::strerror(e); }

bool advertisable(std::uint32_t a) {
  return a != 0 && (a >> 24) != 127 && (a >> 16) != 0xa9fe;
}

// (address, mask) of every IPv4 interface address, loopback included.
std::vector<std::pair<std::uint32_t, std::uint32_t>> subnets() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  ifaddrs* list = nullptr;
  // A failed listing gives an empty result; once that is stored in subnets_, handle() drops every
  // packet until a later refresh succeeds.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr is null for an interface without an address, so it is tested before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    std::uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    // Without a netmask the address counts as a subnet of its own (/32), which only that exact
    // source matches.
    std::uint32_t m = i->ifa_netmask ? ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr) : ~0u;
    out.emplace_back(a, m);
  }
  freeifaddrs(list);
  return out;
}

// Compares the last suffix.size() labels: gw, _x, _tcp, local ends with _x, _tcp, local. The name
// must be strictly longer, so a service type does not count as an instance of itself.
bool ends_with_name(const dns::Name& n, const dns::Name& suffix) {
  if (n.size() <= suffix.size()) return false;
  return dns::same(dns::Name(n.end() - static_cast<std::ptrdiff_t>(suffix.size()), n.end()), suffix);
}

// The instance goes in as one label and is not split, so a dot inside it stays part of the label;
// only the type is split at its dots.
dns::Name instance_name(const ServiceInfo& s) {
  dns::Name n{s.instance};
  for (auto& l : dns::split(s.service_type)) n.push_back(l);
  return n;
}

}  // namespace

namespace {

// Names and TXT texts come from any host on the link: a line feed, a tab or
// an escape sequence in them must not reach the terminal or fake a line.
// Control bytes, DEL, bytes that are not UTF-8 (and, in TXT texts, blanks,
// which separate the pairs) are written \DDD in decimal, a backslash \\.
std::string presentable(std::string_view s, bool txt) {
  std::string o;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t cp = qy::text::next_code_point(s, i);
    // A real U+FFFD in the input is the bytes EF BF BD and is kept; the same code point from any
    // other bytes marks a decoding failure, and those bytes are escaped.
    const bool invalid = cp == 0xFFFD && s.substr(at, i - at) != "\xEF\xBF\xBD";
    const unsigned char c = static_cast<unsigned char>(s[at]);
    if (invalid || c < 0x20 || c == 0x7F || (txt && c == ' ')) {
      // Escapes byte by byte, as an invalid sequence may span several: a tab becomes \009, the
      // byte 0xFF becomes \255.
      for (std::size_t k = at; k < i; ++k) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(static_cast<unsigned char>(s[k])));
        o += esc;
      }
    } else if (c == '\\') {
      // Doubling the backslash keeps a literal \009 in a name distinct from an escaped tab.
      o += "\\\\";
    } else {
      o.append(s.substr(at, i - at));
    }
  }
  return o;
}

}  // namespace

std::string print(const Found& f) {
  std::string o = presentable(f.fullname, false) + "\t";
  if (f.addresses.empty()) o += "-";
  for (std::size_t i = 0; i < f.addresses.size(); ++i) o += (i ? "," : "") + f.addresses[i];
  o += ":" + std::to_string(f.port);
  if (!f.txt.empty()) {
    o += "\t";
    bool first = true;
    for (const auto& [k, v] : f.txt) {
      o += (first ? "" : " ") + presentable(k, true) + "=" + presentable(v, true);
      first = false;
    }
  }
  return o;
}

std::vector<Ipv4> lan_ipv4() {
  std::vector<Ipv4> out;
  for (auto [a, m] : subnets()) {
    (void)m;
    if (!advertisable(a)) continue;
    out.push_back({static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                   static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
  }
  // A fixed order without duplicates lets announce_many_forever compare two listings with == and
  // see a change only when the set of addresses differs.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The same builder serves announcements, query answers and, with ttl 0, goodbyes, so a goodbye
// names exactly the records that were announced for the same ServiceInfo.
std::vector<dns::Record> service_records(const ServiceInfo& s, std::uint32_t ttl) {
  std::vector<dns::Record> out;
  const dns::Name type = dns::split(s.service_type), full = instance_name(s), host = dns::split(s.host);
  dns::Record ptr;
  // The PTR keeps the plain IN class: many hosts share the type's name, and a cache-flush bit
  // would make receivers discard the other hosts' PTR records. The SRV, TXT and A records below
  // belong to one owner and do carry the bit.
  ptr.name = type;
  ptr.type = dns::kPtr;
  ptr.ttl = ttl;
  ptr.target = full;
  out.push_back(ptr);
  dns::Record srv;
  srv.name = full;
  srv.type = dns::kSrv;
  srv.cls = dns::kIn | dns::kCacheFlush;
  srv.ttl = ttl;
  srv.port = s.port;
  srv.target = host;
  out.push_back(srv);
  dns::Record txt;
  txt.name = full;
  txt.type = dns::kTxt;
  txt.cls = dns::kIn | dns::kCacheFlush;
  txt.ttl = ttl;
  for (const auto& [k, v] : s.properties) txt.txt.push_back(k + "=" + v);
  out.push_back(txt);
  for (const Ipv4& a : s.ipv4) {
    dns::Record r;
    r.name = host;
    r.type = dns::kA;
    r.cls = dns::kIn | dns::kCacheFlush;
    r.ttl = ttl;
    r.a = a;
    out.push_back(r);
  }
  return out;
}

std::vector<dns::Record> answers_for(const dns::Message& q, const std::vector<ServiceInfo>& owned) {
  std::vector<dns::Record> out;
  // Adds a record unless one with the same type, name, target and address is already there. Two
  // services on one host thus bring its A record once, and several questions in a packet do not
  // repeat an answer.
  auto add = [&](const dns::Record& r) {
    for (const dns::Record& o : out)
      if (o.type == r.type && dns::same(o.name, r.name) && dns::same(o.target, r.target) && o.a == r.a) return;
    out.push_back(r);
  };
  for (const dns::Question& qu : q.questions) {
    // The top bit of a question's class asks for a unicast answer and is not part of the class, so
    // it is masked off: 0x8001 still counts as IN.
    if ((qu.cls & 0x7fff) != dns::kIn && (qu.cls & 0x7fff) != dns::kAny) continue;
    for (const ServiceInfo& s : owned) {
      const std::vector<dns::Record> recs = service_records(s, kTtl);
      const bool wants_type = qu.type == dns::kPtr || qu.type == dns::kAny;
      // A question for the type gets the whole record set, so the asker can resolve the instance
      // without asking again.
      if (wants_type && dns::same(qu.name, dns::split(s.service_type))) {
        for (const dns::Record& r : recs) add(r);  // the PTR with its SRV, TXT and A
        continue;
      }
      // Otherwise the question must name the instance or the host. An SRV answer also brings the
      // host's addresses, which the asker needs next; add() drops the repeats when the question
      // was ANY.
      for (const dns::Record& r : recs)
        if (r.type != dns::kPtr && dns::same(qu.name, r.name) && (qu.type == r.type || qu.type == dns::kAny)) {
          add(r);
          if (r.type == dns::kSrv)
            for (const dns::Record& a : recs)
              if (a.type == dns::kA) add(a);
        }
    }
  }
  return out;
}

std::expected<std::unique_ptr<Responder>, std::string> Responder::start() {
  // Non-blocking, because loop() reads until recvfrom fails with nothing left; a blocking socket
  // would hang there and hold up the timers and the stop.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected("socket: " + err(errno));
  std::unique_ptr<Responder> r(new Responder());
  // The object owns the descriptor from here on, so each early return below closes it through the
  // destructor.
  r->fd_ = fd;
  int one = 1;
  unsigned char ttl = 255, loop = 1;
  // Both options must be set before bind, or the port cannot be shared with another responder on
  // the machine.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return std::unexpected("cannot share port 5353: " + err(errno));
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  int ttl_int = 255;
  ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl_int, sizeof ttl_int);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return std::unexpected("bind 0.0.0.0:5353: " + err(errno));
  // Subnets and group memberships are filled in before the thread starts, so the first packet it
  // reads already meets a subnet list.
  r->refresh_interfaces();
  // The thread keeps a bare pointer. It stays valid because the object lives on the heap, does not
  // move and joins the thread in its destructor.
  r->thread_ = std::thread([p = r.get()] { p->loop(); });
  return r;
}

Responder::~Responder() { shutdown(); }

void Responder::shutdown() {
  // The order matters: raise the flag, wake and join the thread, and only then close. Closing
  // earlier would let the thread poll or read a descriptor number the system may have given to
  // something else.
  stop_ = true;
  if (thread_.joinable()) {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Runs once from start() and then on the responder's thread about every two seconds, so an
// interface that comes up later is joined too. An address whose join fails is not recorded and is
// tried again next time.
void Responder::refresh_interfaces() {
  auto nets = subnets();
  std::vector<std::uint32_t> want;
  for (auto [a, m] : nets)
    if (advertisable(a)) want.push_back(a);
  std::lock_guard lock(mu_);
  // Holds all IPv4 subnets, loopback and link-local included, while only the advertisable
  // addresses are joined and sent from.
  subnets_ = std::move(nets);
  for (std::uint32_t a : want) {
    if (std::find(joined_.begin(), joined_.end(), a) != joined_.end()) continue;
    ip_mreq mr{};
    mr.imr_multiaddr.s_addr = htonl(kGroup);
    mr.imr_interface.s_addr = htonl(a);
    // An interface already joined under another address answers EADDRINUSE.
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) == 0 || errno == EADDRINUSE)
      joined_.push_back(a);
  }
  next_ifcheck_ = Clock::now() + std::chrono::seconds(2);
}

bool Responder::send(const std::vector<dns::Question>& qs, const std::vector<dns::Record>& answers,
                     const std::vector<dns::Record>& additional) {
  dns::Message m;
  // 0x8400 is the response bit plus the authoritative bit. A message without answers goes out as a
  // query with flags 0.
  m.flags = answers.empty() ? 0 : 0x8400;
  m.questions = qs;
  m.answers = answers;
  m.additional = additional;
  auto bytes = dns::encode(m);
  if (!bytes) return false;
  std::vector<std::uint32_t> via;
  {
    std::lock_guard lock(mu_);
    // Copied so that mu_ is not held during the system calls; the receiving thread and the callers
    // need it meanwhile.
    via = joined_;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(kGroup);
  bool ok = false;
  // The outgoing interface is a socket option: one sender at a time.
  std::lock_guard send_lock(send_mu_);
  // Sends the same bytes once through each joined address. One complete send is enough for true;
  // with no joined address the result is false.
  for (std::uint32_t a : via) {
    in_addr ifa{htonl(a)};
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) continue;
    if (::sendto(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(bytes->size()))
      ok = true;
  }
  return ok;
}

std::expected<void, std::string> Responder::register_service(const ServiceInfo& s) {
  auto recs = service_records(s, kTtl);
  dns::Message probe;
  probe.answers = recs;
  // A trial encoding rejects names or texts that do not fit the wire format before any state
  // changes.
  if (auto e = dns::encode(probe); !e) return std::unexpected(e.error());
  {
    std::lock_guard lock(mu_);
    // Registering a name again replaces the earlier service instead of answering with both; case
    // is ignored, as in DNS names.
    std::erase_if(owned_, [&](const ServiceInfo& o) { return dns::lower(o.fullname()) == dns::lower(s.fullname()); });
    owned_.push_back(s);
    // Only the name is queued. loop() looks the service up when the second is over, so it sends
    // the data owned at that moment, or nothing if the service has been unregistered.
    reannounce_.emplace_back(Clock::now() + std::chrono::seconds(1), s.fullname());
  }
  if (!send({}, recs, {})) return std::unexpected("cannot send the announcement of " + s.fullname());
  return {};
}

bool Responder::unregister(const std::string& fullname) {
  std::vector<dns::Record> bye;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(owned_.begin(), owned_.end(),
                           [&](const ServiceInfo& o) { return dns::lower(o.fullname()) == dns::lower(fullname); });
    if (it == owned_.end()) return false;
    // The goodbye is built from the stored service before it is erased, so it withdraws the
    // addresses that were announced, even if the interfaces have changed since.
    bye = service_records(*it, 0);
    owned_.erase(it);
    std::erase_if(reannounce_, [&](const auto& p) { return p.second == fullname; });
  }
  return send({}, bye, {});
}

std::expected<void, std::string> Responder::browse(const std::string& type) {
  dns::Name t = dns::split(type);
  dns::Message probe;
  probe.questions.push_back({t, dns::kPtr, dns::kIn});
  if (auto e = dns::encode(probe); !e) return std::unexpected(e.error());
  {
    std::lock_guard lock(mu_);
    browse_types_.push_back(t);
    // A new type restarts the query spacing for all browsed types, and the query sent at once
    // below asks for every one of them.
    next_query_ = Clock::now();
    queries_sent_ = 0;
  }
  query_browse(false);
  return {};
}

// Asks for each browsed type again and, with follow_ups, for what the cached instances still lack:
// everything about an instance without an SRV, or the address of a known SRV target.
void Responder::query_browse(bool follow_ups) {
  std::vector<dns::Question> qs;
  {
    std::lock_guard lock(mu_);
    for (const dns::Name& t : browse_types_) qs.push_back({t, dns::kPtr, dns::kIn});
    if (follow_ups)
      for (const auto& [key, inst] : instances_) {
        dns::Name n = dns::split(instance_names_[key]);
        // The instance label may hold dots: take the name as received.
        (void)n;
        if (!inst.has_srv) {
          dns::Question q;
          q.name = dns::split(instance_names_[key]);
          q.type = dns::kAny;
          qs.push_back(q);
        } else if (!host_addrs_.contains(dns::lower(dns::text(inst.target)))) {
          qs.push_back({inst.target, dns::kA, dns::kIn});
        }
        // Keeps the packet small: follow-ups stop once the list passes 40 questions. The browsed
        // types went in first and are not cut.
        if (qs.size() > 40) break;
      }
    // The count gives the wait until the next query: 1 gives 1 << 0 = 1 s, 2 gives 2 s, 3 gives 4
    // s, and from 4 on it stays at 8 s. The queries thus fall at about 0, 1, 3, 7, 15 and 23 s.
    ++queries_sent_;
    // 0 s, 1 s, 2 s, 4 s … as RFC 6762 spaces repeated queries.
    next_query_ = Clock::now() + std::chrono::seconds(std::min(1 << std::min(queries_sent_ - 1, 4), 8));
  }
  if (!qs.empty()) send(qs, {}, {});
}

void Responder::handle(std::string_view packet, std::uint32_t source) {
  {
    std::lock_guard lock(mu_);
    bool local = std::any_of(subnets_.begin(), subnets_.end(),
                             [&](auto p) { return (source & p.second) == (p.first & p.second); });
    if (!local) return;
  }
  auto m = dns::decode(packet);
  if (!m) return;
  if (!m->is_response()) {
    std::vector<ServiceInfo> owned;
    {
      std::lock_guard lock(mu_);
      // Works on a copy, because send() below locks mu_ and would deadlock if it were still held.
      owned = owned_;
    }
    auto ans = answers_for(*m, owned);
    if (!ans.empty()) send({}, ans, {});
    return;
  }
  std::lock_guard lock(mu_);
  // A responder that only announces keeps no cache of other hosts' records.
  if (browse_types_.empty()) return;
  // The pointers refer into m, which outlives them. Authority records are not used.
  std::vector<const dns::Record*> all;
  for (const auto* sec : {&m->answers, &m->additional})
    for (const dns::Record& r : *sec) all.push_back(&r);
  auto browsed = [&](const dns::Name& n) {
    return std::any_of(browse_types_.begin(), browse_types_.end(), [&](const dns::Name& t) { return ends_with_name(n, t); });
  };
  // Finds or creates the cache entry under the lower-case name. At kMaxInstances new names get a
  // null pointer while known ones can still be updated. Both maps gain and lose a key together,
  // which found() relies on.
  auto instance = [&](const dns::Name& n) -> Instance* {
    std::string key = dns::lower(dns::text(n));
    auto it = instances_.find(key);
    if (it != instances_.end()) return &it->second;
    if (instances_.size() >= kMaxInstances) return nullptr;
    instance_names_[key] = dns::text(n);
    return &instances_[key];
  };
  for (const dns::Record* r : all) {
    if (r->type == dns::kPtr && std::any_of(browse_types_.begin(), browse_types_.end(),
                                            [&](const dns::Name& t) { return dns::same(t, r->name); })) {
      // TTL 0 is a goodbye: the instance leaves the cache with all that was learned about it.
      if (r->ttl == 0) {
        std::string key = dns::lower(dns::text(r->target));
        instances_.erase(key);
        instance_names_.erase(key);
      } else if (browsed(r->target)) {
        instance(r->target);
      }
    }
  }
  // The second pass runs after all PTR records, so the SRV and TXT of an instance announced in the
  // same packet are filed whatever their order. They also create the entry when no PTR has been
  // seen.
  for (const dns::Record* r : all) {
    if ((r->type == dns::kSrv || r->type == dns::kTxt) && browsed(r->name)) {
      std::string key = dns::lower(dns::text(r->name));
      if (r->ttl == 0) {
        instances_.erase(key);
        instance_names_.erase(key);
        continue;
      }
      Instance* in = instance(r->name);
      if (!in) continue;
      if (r->type == dns::kSrv) {
        in->has_srv = true;
        in->target = r->target;
        in->port = r->port;
      } else {
        Txt t;
        for (const std::string& s : r->txt) {
          if (s.empty()) continue;
          std::size_t eq = s.find('=');
          // Splits at the first '=' only: "path=/a=b" gives path and "/a=b", and "flag" gives flag
          // with an empty value. At kMaxTxtPairs new keys are dropped, but a key already present
          // can still be set.
          std::string k = s.substr(0, eq), v = eq == std::string::npos ? "" : s.substr(eq + 1);
          if (k.empty() || (!t.contains(k) && t.size() >= kMaxTxtPairs)) continue;
          t[k] = v;
        }
        in->txt = std::move(t);
      }
    } else if (r->type == dns::kA) {
      std::string host = dns::lower(dns::text(r->name));
      // Addresses are kept for any host, since an A record may arrive before the SRV that names
      // its host.
      auto& set = host_addrs_[host];
      std::string a = dotted(r->a);
      if (r->ttl == 0) set.erase(a);
      else if (set.size() < kMaxAddresses) set.insert(a);
      // Past 2048 hosts the one just added is dropped again; hosts already known stay.
      if (host_addrs_.size() > kMaxInstances * 2) host_addrs_.erase(host);
    }
  }
}

void Responder::loop() {
  // One byte more than the largest packet: recvfrom cuts a longer datagram to the buffer, so a
  // result of 9001 reveals it, where a 9000-byte buffer would make it look complete.
  std::string buf(dns::kMaxPacket + 1, '\0');
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(kPoll.count()));
    if (stop_) break;
    if (n > 0 && (p.revents & POLLIN)) {
      // At most 64 datagrams a round, so a steady stream of packets cannot keep the timers below
      // from running.
      for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t got = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (got < 0) break;
        if (static_cast<std::size_t>(got) > dns::kMaxPacket) continue;  // over 9,000 bytes: dropped
        handle(std::string_view(buf.data(), static_cast<std::size_t>(got)), ntohl(from.sin_addr.s_addr));
      }
    } else if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      // poll returns at once while an error condition lasts; the pause keeps the thread from
      // spinning.
      std::this_thread::sleep_for(kPoll);
    }
    const auto now = Clock::now();
    std::vector<ServiceInfo> again;
    bool query = false;
    {
      std::lock_guard lock(mu_);
      // Due work is only collected under the lock and sent after its release, since send() and
      // query_browse() lock mu_ themselves.
      for (auto it = reannounce_.begin(); it != reannounce_.end();) {
        if (it->first <= now) {
          for (const ServiceInfo& s : owned_)
            if (s.fullname() == it->second) again.push_back(s);
          it = reannounce_.erase(it);
        } else {
          ++it;
        }
      }
      query = !browse_types_.empty() && next_query_ <= now;
    }
    for (const ServiceInfo& s : again) send({}, service_records(s, kTtl), {});
    if (query) query_browse(true);
    if (now >= next_ifcheck_) refresh_interfaces();
  }
}

std::vector<Found> Responder::found(const std::string& type) const {
  const dns::Name t = dns::split(type);
  std::lock_guard lock(mu_);
  // Keyed by the name as received, which gives the result its order; instances_ is ordered by the
  // lower-case name instead.
  std::map<std::string, Found> out;
  for (const auto& [key, in] : instances_) {
    if (!in.has_srv) continue;
    const std::string& name = instance_names_.at(key);
    if (!ends_with_name(dns::split(name), t)) continue;
    Found f;
    f.fullname = name;
    f.port = in.port;
    f.txt = in.txt;
    // An instance whose host address is still unknown is returned too, with an empty address list.
    if (auto h = host_addrs_.find(dns::lower(dns::text(in.target))); h != host_addrs_.end())
      f.addresses.assign(h->second.begin(), h->second.end());
    out[f.fullname] = std::move(f);
  }
  std::vector<Found> v;
  for (auto& [k, f] : out) v.push_back(std::move(f));
  return v;
}

std::chrono::nanoseconds seconds_saturated(std::uint64_t seconds) {
  // Far beyond any clock in use: a listening time that long never ends.
  constexpr std::uint64_t kCap = 100ull * 365 * 24 * 3600;
  // The cap is 3,153,600,000 s, about 3.15e18 ns, which fits the 64-bit nanosecond count (at most
  // about 9.22e18); a larger input would overflow in the conversion.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kCap)));
}

std::vector<std::expected<std::vector<Found>, std::string>> browse_many(const std::vector<std::string>& types,
                                                                         std::chrono::nanoseconds listen) {
  // Each slot starts as an empty result and matches the type at the same index. An error replaces
  // it, and the later steps skip that slot, so one bad type does not spoil the others.
  std::vector<std::expected<std::vector<Found>, std::string>> out(types.size(), std::vector<Found>{});
  std::vector<std::string> normal(types.size());
  bool any = false;
  for (std::size_t i = 0; i < types.size(); ++i) {
    auto t = normalize_type(types[i]);
    if (!t) out[i] = std::unexpected(t.error());
    else normal[i] = *t, any = true;
  }
  // Without one valid type no socket is opened.
  if (!any) return out;
  auto r = Responder::start();
  if (!r) {
    for (std::size_t i = 0; i < types.size(); ++i)
      if (out[i]) out[i] = std::unexpected("mDNS daemon did not start: " + r.error());
    return out;
  }
  std::vector<bool> browsing(types.size(), false);
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (!out[i]) continue;
    if (auto b = (*r)->browse(normal[i]); !b) out[i] = std::unexpected("cannot browse " + normal[i] + ": " + b.error());
    else browsing[i] = true;
  }
  const auto start = Clock::now();
  const auto room = Clock::time_point::max() - start;
  // Compares with the room left on the clock before adding, because start + listen could overflow
  // and put the deadline in the past.
  const auto deadline = listen >= room ? Clock::time_point::max() : start + std::chrono::duration_cast<Clock::duration>(listen);
  while (Clock::now() < deadline) {
    auto left = deadline - Clock::now();
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kPoll));
  }
  for (std::size_t i = 0; i < types.size(); ++i)
    if (browsing[i]) out[i] = (*r)->found(normal[i]);
  (*r)->shutdown();
  return out;
}

std::expected<std::vector<Found>, std::string> browse(const std::string& type, std::chrono::nanoseconds listen) {
  // One type in gives exactly one slot out, so front() is present.
  return std::move(browse_many({type}, listen).front());
}

std::expected<void, std::string> register_announcement(Responder& r, const Announcement& a,
                                                       const std::vector<Ipv4>& addresses, const std::string& label,
                                                       std::ostream& out) {
  auto info = a.service_info(addresses);
  if (!info) return std::unexpected(info.error());
  if (auto g = r.register_service(*info); !g) return std::unexpected("cannot register " + label + ": " + g.error());
  out << "announcing " << label << " on " << info->addresses << ":" << a.port() << " (host " << a.host()
      << "), addresses " << addresses.size() << "\n";
  for (const auto& [k, v] : a.txt()) out << "  txt " << k << "=" << v << "\n";
  // The process runs on after this, so without a flush a reader on a pipe might not see the lines
  // for a long time.
  out.flush();
  return {};
}

// Returns only with a message: an error, or "stopped" when the flag is raised. Returning destroys
// the responder, which ends its thread but sends no goodbyes.
std::string announce_many_forever(const std::vector<Announcement>& list, std::ostream& out, const LoopOptions& opts) {
  if (list.empty()) return "nothing to announce: no record in the table";
  auto r = Responder::start();
  if (!r) return "mDNS daemon did not start: " + r.error();
  std::vector<Ipv4> a = opts.addresses();
  std::vector<std::string> labels;
  for (const Announcement& an : list) {
    auto info = an.service_info(a);
    if (!info) return info.error();
    std::string label = info->fullname();
    if (auto g = register_announcement(**r, an, a, label, out); !g) return g.error();
    // labels[i] is the full name of list[i]; the loop below relies on that pairing to unregister
    // and register again.
    labels.push_back(label);
  }
  for (;;) {
    const auto wake = Clock::now() + opts.check;
    // Sleeps in short slices so that the stop flag is seen long before the check interval ends.
    while (Clock::now() < wake) {
      if (opts.stop && opts.stop->load()) return "stopped";
      std::this_thread::sleep_for(std::min<Clock::duration>(wake - Clock::now(), kPoll));
    }
    std::vector<Ipv4> b = opts.addresses();
    // An empty listing can mean that it failed or that the network is down for a moment, so the
    // current announcements stay until a different, non-empty set appears.
    if (b.empty() || b == a) continue;
    // Goodbyes are sent before unregister returns, well within the wait.
    for (const std::string& l : labels) (void)(*r)->unregister(l);
    a = b;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (auto g = register_announcement(**r, list[i], a, labels[i], out); !g) return g.error();
  }
}

}  // namespace beaconet
