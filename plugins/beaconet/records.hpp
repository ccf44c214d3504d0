// The record side of the mDNS library: the port registry table (ports.json)
// read leniently into DNS-SD announcements, the service-type and TXT rules,
// and the default host name. Every failure is a text for a person.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace beaconet {

using Txt = std::map<std::string, std::string>;
using Ipv4 = std::array<std::uint8_t, 4>;

inline constexpr std::string_view kDomain = "local.";

std::string dotted(const Ipv4& a);

// What the responder is handed for one service: the names it owns and the
// records it answers with.
struct ServiceInfo {
  std::string service_type;  // "_x._tcp.local."
  std::string instance;      // one label
  std::string host;          // "box.local."
  std::string addresses;     // "10.9.0.1,10.9.0.2"
  std::vector<Ipv4> ipv4;
  std::uint16_t port = 0;
  Txt properties;
  std::string fullname() const { return instance + "." + service_type; }
};

class Announcement {
 public:
  static std::expected<Announcement, std::string> create(std::string_view service_type, std::string_view instance,
                                                         std::string_view host, std::uint16_t port, Txt txt);
  const std::string& service_type() const { return type_; }
  const std::string& instance() const { return instance_; }
  const std::string& host() const { return host_; }
  const Txt& txt() const { return txt_; }
  std::uint16_t port() const { return port_; }
  std::string fullname() const { return instance_ + "." + type_; }
  std::expected<ServiceInfo, std::string> service_info(const std::vector<Ipv4>& addresses) const;

 private:
  Announcement() = default;
  std::string type_, instance_, host_;
  Txt txt_;
  std::uint16_t port_ = 0;
};

struct TableRecord {
  std::string allocation;
  Announcement announcement;
};

std::expected<std::vector<TableRecord>, std::string> read_table(const std::string& path);
std::expected<std::vector<TableRecord>, std::string> records_from_table(const nlohmann::json& table,
                                                                        const std::string& default_host);
std::expected<std::string, std::string> normalize_type(std::string_view raw);
std::expected<Txt, std::string> parse_txt(const std::vector<std::string>& entries);
std::string hostname();

}  // namespace beaconet
