// The in-house mDNS responder and browser, and the announce loop. One UDP
// socket on 0.0.0.0:5353 (address and port shared with other responders),
// joined to 224.0.0.251 on every advertised interface, multicast TTL 255,
// loop on. A responder runs one thread that answers queries for the names
// it owns, sends the second announcement and a browse's follow-up queries;
// shutdown() stops and joins it (also on destruction), so no thread of ours
// outlives a call. Records carry TTL 120 s, so a killed announcer's records
// are gone from caches within two minutes. No probing: two announcers of
// one name both answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugins/beaconet/dns.hpp"
#include "plugins/beaconet/records.hpp"

namespace beaconet {

inline constexpr std::uint32_t kTtl = 120;
inline constexpr std::size_t kMaxInstances = 1024, kMaxAddresses = 64, kMaxTxtPairs = 64;

struct Found {
  std::string fullname;
  std::vector<std::string> addresses;
  Txt txt;
  std::uint16_t port = 0;
};
std::string print(const Found& f);

// Non-loopback, non-link-local IPv4 addresses of the interfaces, sorted,
// without duplicates; empty when the listing fails.
std::vector<Ipv4> lan_ipv4();

// The records one service is announced with (PTR, SRV, TXT, one A per
// address), each with the TTL given.
std::vector<dns::Record> service_records(const ServiceInfo& s, std::uint32_t ttl);
// The answer packet to a query, from the services owned; empty when nothing
// asked for is owned.
std::vector<dns::Record> answers_for(const dns::Message& query, const std::vector<ServiceInfo>& owned);

class Responder {
 public:
  static std::expected<std::unique_ptr<Responder>, std::string> start();
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Owns the service's names from now on and announces it twice (at once
  // and one second later).
  std::expected<void, std::string> register_service(const ServiceInfo& s);
  // Sends the goodbyes (TTL 0) of a registered full name and forgets it;
  // false when the name was not registered or sending failed.
  bool unregister(const std::string& fullname);
  // Starts looking for instances of a fully qualified type.
  std::expected<void, std::string> browse(const std::string& type);
  // The resolved instances of a browsed type (those with an SRV record), in
  // full-name order.
  std::vector<Found> found(const std::string& type) const;
  // Stops the thread and waits for it; idempotent.
  void shutdown();

 private:
  Responder() = default;
  void loop();
  void handle(std::string_view packet, std::uint32_t source);
  bool send(const std::vector<dns::Question>& qs, const std::vector<dns::Record>& answers,
            const std::vector<dns::Record>& additional);
  void refresh_interfaces();
  void query_browse(bool follow_ups);

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::mutex send_mu_;
  std::vector<ServiceInfo> owned_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> reannounce_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> subnets_;  // address, mask (host order)
  std::vector<std::uint32_t> joined_;
  std::chrono::steady_clock::time_point next_ifcheck_{};
  // Browse cache.
  std::vector<dns::Name> browse_types_;
  std::chrono::steady_clock::time_point next_query_{};
  int queries_sent_ = 0;
  struct Instance {
    bool has_srv = false;
    dns::Name target;
    std::uint16_t port = 0;
    Txt txt;
  };
  std::map<std::string, Instance> instances_;                 // by lower-case full name
  std::map<std::string, std::string> instance_names_;         // lower-case → as received
  std::map<std::string, std::set<std::string>> host_addrs_;   // lower-case host → addresses
};

// Browses the type for the listening time (saturated when it does not fit
// the clock) and answers the resolved instances in full-name order.
std::expected<std::vector<Found>, std::string> browse(const std::string& type, std::chrono::nanoseconds listen);
// Browses several types at once, in one window: per type, its instances or
// its error.
std::vector<std::expected<std::vector<Found>, std::string>> browse_many(const std::vector<std::string>& types,
                                                                         std::chrono::nanoseconds listen);
// A listening time of `seconds`, saturated.
std::chrono::nanoseconds seconds_saturated(std::uint64_t seconds);

std::expected<void, std::string> register_announcement(Responder& r, const Announcement& a,
                                                       const std::vector<Ipv4>& addresses, const std::string& label,
                                                       std::ostream& out);

struct LoopOptions {
  std::chrono::milliseconds check{30000};
  std::chrono::milliseconds unregister_wait{2000};
  const std::atomic<bool>* stop = nullptr;  // tests end the loop with it
  std::vector<Ipv4> (*addresses)() = lan_ipv4;
};

std::string announce_many_forever(const std::vector<Announcement>& list, std::ostream& out,
                                  const LoopOptions& opts = {});

}  // namespace beaconet
