#include "plugins/beaconet/records.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/text/text.hpp"
#include "plugins/common/front_a.hpp"

namespace beaconet {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view e) { return s.ends_with(e); }

// A JSON integer that is not negative (nlohmann keeps such values unsigned
// or signed; fractions are floats).
bool non_negative_int(const nlohmann::json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) { out = v.get<std::uint64_t>(); return true; }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) { out = static_cast<std::uint64_t>(v.get<std::int64_t>()); return true; }
  return false;
}

std::expected<Announcement, std::string> row_record(const nlohmann::json& row, const nlohmann::json& block,
                                                    const std::string& name, const std::string& default_host) {
  auto at = [&](const char* key) -> const nlohmann::json* {
    if (!block.is_object()) return nullptr;
    auto it = block.find(key);
    return it == block.end() ? nullptr : &*it;
  };
  const nlohmann::json* type = at("type");
  if (!type || !type->is_string()) return std::unexpected("mdns.type is missing");
  const nlohmann::json* inst = at("instance");
  std::string instance = inst && inst->is_string() ? inst->get<std::string>() : name;
  std::uint64_t port = 0;
  const nlohmann::json* bport = at("port");
  if (bport && non_negative_int(*bport, port)) {
    if (port > 65535) return std::unexpected("mdns.port " + bport->dump() + " is not a port");
  } else {
    auto it = row.find("port");
    if (it == row.end() || !non_negative_int(*it, port) || port > 65535)
      return std::unexpected("no mdns.port and no allocation port");
  }
  const nlohmann::json* h = at("host");
  std::string host = h && h->is_string() ? h->get<std::string>() : default_host;
  Txt txt;
  if (const nlohmann::json* t = at("txt")) {
    if (!t->is_object()) return std::unexpected("mdns.txt is not an object");
    for (auto it = t->begin(); it != t->end(); ++it) {  // byte order of keys
      if (!it.value().is_string()) return std::unexpected("mdns.txt." + it.key() + " is not a string");
      txt[it.key()] = it.value().get<std::string>();
    }
  }
  return Announcement::create(type->get<std::string>(), instance, host, static_cast<std::uint16_t>(port),
                              std::move(txt));
}

}  // namespace

std::string dotted(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::expected<std::string, std::string> normalize_type(std::string_view raw) {
  std::string t(trim(raw));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view s = t;
  if (s.ends_with('.')) s.remove_suffix(1);
  const std::string q = qy::text::debug_quoted(raw);
  if (s.empty()) return std::unexpected("service type is empty");
  if (s.front() != '_') return std::unexpected("service type " + q + " must start with '_' (e.g. _ipfs-gw._tcp)");
  if (ends_with(s, ".local.")) return std::unexpected("service type " + q + " names a domain but no service (expected _name._tcp)");
  if (ends_with(s, ".local")) return std::string(s) + ".";
  if (ends_with(s, "._tcp") || ends_with(s, "._udp")) return std::string(s) + ".local.";
  return std::unexpected("service type " + q + " must end in ._tcp or ._udp (e.g. _ipfs-gw._tcp)");
}

std::expected<Txt, std::string> parse_txt(const std::vector<std::string>& entries) {
  Txt out;
  for (const std::string& e : entries) {
    std::size_t eq = e.find('=');
    if (eq == std::string::npos) return std::unexpected("--txt " + qy::text::debug_quoted(e) + " is not key=value");
    std::string key(trim(std::string_view(e).substr(0, eq)));
    std::string value = e.substr(eq + 1);
    if (key.empty()) return std::unexpected("--txt " + qy::text::debug_quoted(e) + " has an empty key");
    for (unsigned char c : key)
      if (c >= 0x80) return std::unexpected("--txt key " + qy::text::debug_quoted(key) + " is not ASCII");
    std::size_t n = key.size() + 1 + value.size();
    if (n > 255)
      return std::unexpected("--txt " + qy::text::debug_quoted(key) + " is " + std::to_string(n) +
                             " bytes; a TXT entry may be at most 255");
    out[key] = std::move(value);
  }
  return out;
}

std::string hostname() {
  std::ifstream in("/proc/sys/kernel/hostname");
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string h(trim(ss.str()));
    if (!h.empty()) return h;
  }
  if (const char* e = std::getenv("HOSTNAME"); e && *e) return e;
  return "localhost";
}

std::expected<Announcement, std::string> Announcement::create(std::string_view service_type, std::string_view instance,
                                                              std::string_view host, std::uint16_t port, Txt txt) {
  Announcement a;
  a.instance_ = std::string(trim(instance));
  if (a.instance_.empty()) return std::unexpected("instance name is empty");
  if (port == 0) return std::unexpected("port 0 is not a service; SRV needs a real port");
  std::string_view h = trim(host);
  if (h.ends_with(".local.")) {
    a.host_ = std::string(h);
  } else {
    if (h.ends_with('.')) h.remove_suffix(1);
    a.host_ = std::string(h) + ".local.";
  }
  auto t = normalize_type(service_type);
  if (!t) return std::unexpected(t.error());
  a.type_ = std::move(*t);
  a.txt_ = std::move(txt);
  a.port_ = port;
  return a;
}

std::expected<ServiceInfo, std::string> Announcement::service_info(const std::vector<Ipv4>& addresses) const {
  if (addresses.empty()) return std::unexpected("no non-loopback IPv4 address to advertise");
  ServiceInfo s;
  s.service_type = type_;
  s.instance = instance_;
  s.host = host_;
  s.ipv4 = addresses;
  for (const Ipv4& a : addresses) s.addresses += (s.addresses.empty() ? "" : ",") + dotted(a);
  s.port = port_;
  s.properties = txt_;
  // What the wire can carry: labels of at most 63 bytes, names of at most
  // 255, TXT strings of at most 255.
  auto labels_ok = [](std::string_view name, std::string_view what) -> std::expected<void, std::string> {
    if (name.size() > 254) return std::unexpected(std::string(what) + " is longer than 255 bytes on the wire");
    std::size_t start = 0;
    while (start < name.size()) {
      std::size_t dot = name.find('.', start);
      if (dot == std::string_view::npos) dot = name.size();
      if (dot == start) return std::unexpected(std::string(what) + " has an empty label");
      if (dot - start > 63) return std::unexpected(std::string(what) + " has a label longer than 63 bytes");
      start = dot + 1;
    }
    return {};
  };
  auto fail = [](const std::string& r) { return std::unexpected("cannot build service info: " + r); };
  if (instance_.size() > 63) return fail("instance name is longer than 63 bytes");
  if (auto r = labels_ok(type_, "service type"); !r) return fail(r.error());
  if (auto r = labels_ok(host_, "host name"); !r) return fail(r.error());
  if (instance_.size() + 1 + type_.size() > 254) return fail("full name is longer than 255 bytes on the wire");
  for (const auto& [k, v] : txt_) {
    if (k.empty()) return fail("a TXT key is empty");
    if (k.size() + 1 + v.size() > 255) return fail("TXT entry " + k + " is longer than 255 bytes");
  }
  return s;
}

std::expected<std::vector<TableRecord>, std::string> records_from_table(const nlohmann::json& table,
                                                                        const std::string& default_host) {
  if (!table.is_object() || !table.contains("allocations") || !table["allocations"].is_array())
    return std::unexpected("table has no `allocations` array");
  std::vector<TableRecord> out;
  for (const nlohmann::json& row : table["allocations"]) {
    if (!row.is_object() || !row.contains("mdns")) continue;
    auto name = row.find("name");
    if (name == row.end() || !name->is_string())
      return std::unexpected("an allocation with an `mdns` block has no `name`");
    std::string n = name->get<std::string>();
    auto a = row_record(row, row["mdns"], n, default_host);
    if (!a) return std::unexpected("allocation " + n + ": " + a.error());
    out.push_back({n, std::move(*a)});
  }
  return out;
}

std::expected<std::vector<TableRecord>, std::string> read_table(const std::string& path) {
  auto text = qy::plugin::front_a::read_file(path);
  if (!text) return std::unexpected("read " + path + ": " + text.error());
  auto parsed = qy::plugin::front_a::parse_json(*text);
  if (!parsed) return std::unexpected(path + " is not JSON: " + parsed.error());
  return records_from_table(*parsed, hostname());
}

}  // namespace beaconet
