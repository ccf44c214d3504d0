#include "server/mesh/registry.hpp"

#include <cstdlib>

#include "lib/cli/cli.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/log/log.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"

namespace quillory::ports {

namespace j = qy::json;

const std::array<Endpoint, 7> ENDPOINTS = {{
    {"tile-ports", "/tile/ports", "harbord's registry as a tile: this table"},
    {"tile-ipfs", "/tile/ipfs", "IPFS daemon state, pins and peers"},
    {"tile-nginx-fronts", "/tile/nginx-fronts", "every live front from nginx-fronts.service"},
    {"tile-task-attachments", "/tile/task-attachments", "files attached to tasks, with their CIDs"},
    {"tile-sparql-query", "/tile/sparql-query", "SPARQL 1.1 over the nginx-fronts model"},
    {"tile-ipld-query", "/tile/ipld-query", "IPLD path queries over stored CARs"},
    {"tile-web-tiles", "/web-tiles", "every web surface in the nginx tree, with its generated mount"},
}};

namespace {

// A file of this size is not a port table; the cap only keeps memory bounded.
constexpr std::size_t kMaxRegistryBytes = 64u << 20;

bool read_u16(j::Reader& r, std::uint16_t& out) {
  std::uint64_t v = 0;
  if (!r.read_u64(v, "u16")) return false;
  if (v > 65535) return r.fail_here("invalid value: integer `" + std::to_string(v) + "`, expected u16");
  out = static_cast<std::uint16_t>(v);
  return true;
}
void write_u16(j::Writer& w, const std::uint16_t& v) { w.u64(v); }

// Rows are objects; the record's array form is not part of this file.
template <class T>
j::CodecPtr<T> object_only(const j::Record<T>& rec) {
  struct C final : j::Codec<T> {
    const j::Record<T>& rec;
    explicit C(const j::Record<T>& r) : rec(r) {}
    bool read(j::Reader& r, T& out) const override {
      if (r.peek() != j::Kind::object) return r.fail_invalid_type("struct " + rec.name());
      return rec.read(r, out);
    }
    void write(j::Writer& w, const T& v) const override { rec.write(w, v); }
    std::optional<std::string> read_text(std::string_view t, T&) const override {
      return j::invalid_type_text(t, "struct " + rec.name());
    }
  };
  return std::make_shared<C>(rec);
}

const j::Record<Allocation>& allocation_record() {
  static const j::Record<Allocation> r{
      "Allocation",
      {
          j::required("name", &Allocation::name),
          j::custom("port", &Allocation::port, j::Presence::required,
                    j::CustomFns<std::uint16_t>{read_u16, write_u16, nullptr, "u16"}),
          j::with_default("proto", &Allocation::proto),
          j::with_default("owner", &Allocation::owner),
          j::optional("scope", &Allocation::scope),
          j::optional("managed", &Allocation::managed),
          j::optional("note", &Allocation::note),
          j::optional("justification", &Allocation::justification),
          j::optional("addr", &Allocation::addr),
      }};
  return r;
}

const j::Record<Route>& route_record() {
  static const j::Record<Route> r{"Route",
                                  {
                                      j::with_default("alloc", &Route::alloc),
                                      j::with_default("upstream", &Route::upstream),
                                      j::optional("note", &Route::note),
                                  }};
  return r;
}

const j::Record<Registry>& registry_record() {
  static const j::Record<Registry> r{
      "Registry",
      {
          j::with_default("allocations", &Registry::allocations, object_only(allocation_record())),
          j::with_default("routes", &Registry::routes, object_only(route_record())),
      }};
  return r;
}

nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

bool is_ipv6(std::string_view addr) {
  return addr.find(':') != std::string_view::npos && !addr.starts_with('[');
}

}  // namespace

std::filesystem::path registry_path() {
  return qy::cli::process_env("HARBORD_REGISTRY").value_or(std::string(kDefaultRegistry));
}

std::string source() { return registry_path().filename().string(); }

std::expected<Registry, std::string> parse_registry(std::string_view text) {
  j::Reader r(text);
  if (r.peek() != j::Kind::object) {
    r.fail_invalid_type("struct Registry");
    return std::unexpected(r.error());
  }
  Registry reg;
  if (!registry_record().read(r, reg) || !r.finish()) return std::unexpected(r.error());
  return reg;
}

std::expected<Registry, std::string> load() {
  const auto path = registry_path();
  // The answer names the file alone; where it lies on the host is for the
  // operator's log.
  auto fail = [&](std::string_view what, const std::string& why) {
    static const qy::log::Logger log{"quillory::ports"};
    log.warn("ports registry {}: {} failed: {}", path.string(), what, why);
    return std::unexpected(std::string(what) + " " + source() + ": " + why);
  };
  auto text = qy::fs::read_file(path, kMaxRegistryBytes);
  if (!text) return fail("cannot read", text.error());
  if (!qy::text::is_valid_utf8(*text)) return fail("cannot read", "stream did not contain valid UTF-8");
  auto reg = parse_registry(*text);
  if (!reg) return fail("cannot parse", reg.error());
  return reg;
}

std::string_view default_proto() { return "tcp"; }

std::string socket(const Allocation& a) {
  return a.addr.value_or("127.0.0.1") + ":" + std::to_string(a.port);
}

std::string url_authority(const Allocation& a) {
  std::string addr = a.addr.value_or("127.0.0.1");
  if (is_ipv6(addr)) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(a.port);
}

std::string self_base() {
  std::string v = qy::cli::process_env("BIND_ADDR").value_or("127.0.0.1:8090");
  std::string_view s = v;
  while (s.starts_with("http://")) s.remove_prefix(7);
  while (s.ends_with('/')) s.remove_suffix(1);
  std::string out(s);
  if (out.starts_with("0.0.0.0:")) out = "127.0.0.1:" + out.substr(8);
  return out;
}

const Allocation* find_allocation(const Registry& registry, std::string_view name) {
  for (const auto& a : registry.allocations)
    if (a.name == name) return &a;
  return nullptr;
}

const Endpoint* find_endpoint_by_name(std::string_view name) {
  for (const auto& e : ENDPOINTS)
    if (e.name == name) return &e;
  return nullptr;
}

std::optional<Address> resolve(const Registry& registry, std::string_view name) {
  if (const Allocation* a = find_allocation(registry, name)) {
    return Address{a->name, "port", "http://" + url_authority(*a), socket(*a), std::nullopt, a->note};
  }
  std::string_view key = name;
  while (key.starts_with('/')) key.remove_prefix(1);
  for (const auto& e : ENDPOINTS) {
    if (key == e.name || key == e.path.substr(1))
      return Address{std::string(e.name), "tile", "http://" + self_base() + std::string(e.path), std::nullopt,
                     std::string(e.path), std::string(e.note)};
  }
  return std::nullopt;
}

nlohmann::json allocation_json(const Allocation& a) {
  return {{"name", a.name},
          {"port", a.port},
          {"proto", a.proto},
          {"owner", a.owner},
          {"scope", opt(a.scope)},
          {"managed", a.managed ? nlohmann::json(*a.managed) : nlohmann::json()},
          {"note", opt(a.note)},
          {"justification", opt(a.justification)},
          {"addr", opt(a.addr)}};
}

nlohmann::json address_json(const Address& a) {
  return {{"name", a.name}, {"kind", a.kind},         {"url", a.url},
          {"socket", opt(a.socket)}, {"path", opt(a.path)}, {"note", opt(a.note)}};
}

std::string html_escape(std::string_view s) {
  return qy::text::html_escape(s, qy::text::Apostrophe::keep);
}

nlohmann::json endpoint_names() {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& e : ENDPOINTS) names.push_back(std::string(e.name));
  return names;
}

}  // namespace quillory::ports
