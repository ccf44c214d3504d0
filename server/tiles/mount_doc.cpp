#include "server/tiles/mount_doc.hpp"

#include <charconv>
#include <limits>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "server/tiles/json_value.hpp"

namespace quillory::tile_mount {

namespace {

using json_tree::Value;
using T = Value::Type;
using Err = std::unexpected<std::string>;

Err type_error(const Value& v, std::string_view expected) {
  return Err(fmt::format("invalid type: {}, expected {}{}", v.describe(), expected, json_tree::at(v)));
}

Result<std::string> as_string(const Value& v) {
  if (v.type != T::string) return type_error(v, "a string");
  return v.text;
}

Result<std::uint64_t> as_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  if (v.type != T::number) return type_error(v, name);
  if (!v.integer) return type_error(v, name);
  if (v.text.starts_with('-')) {
    if (v.text == "-0") return 0;
    return Err(fmt::format("invalid value: integer `{}`, expected {}{}", v.text, name, json_tree::at(v)));
  }
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || p != v.text.data() + v.text.size() || n > max)
    return Err(fmt::format("invalid value: integer `{}`, expected {}{}", v.text, name, json_tree::at(v)));
  return n;
}

Result<bool> as_bool(const Value& v) {
  if (v.type != T::boolean) return type_error(v, "a boolean");
  return v.boolean;
}

template <typename F>
auto as_list(const Value& v, F&& item) -> Result<std::vector<typename decltype(item(v))::value_type>> {
  using Item = typename decltype(item(v))::value_type;
  if (v.type != T::array) return type_error(v, "a sequence");
  std::vector<Item> out;
  for (const auto& e : v.items) {
    auto r = item(e);
    if (!r) return Err(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Walks an object's members once: refuses duplicates of known members,
// skips unknown ones.
struct Members {
  const Value& obj;
  std::map<std::string_view, const Value*> found;

  static Result<Members> of(const Value& v, std::string_view what,
                            std::initializer_list<std::string_view> known) {
    if (v.type != T::object) return type_error(v, what);
    Members m{v, {}};
    std::set<std::string_view> names(known);
    for (const auto& [k, val] : v.members) {
      if (!names.contains(k)) continue;
      if (m.found.contains(k)) return Err(fmt::format("duplicate field `{}`{}", k, json_tree::at_end(v)));
      m.found[k] = &val;
    }
    return m;
  }
  const Value* get(std::string_view k) const {
    auto it = found.find(k);
    return it == found.end() ? nullptr : it->second;
  }
  Err missing(std::string_view k) const {
    return Err(fmt::format("missing field `{}`{}", k, json_tree::at_end(obj)));
  }
};

#define QL_CAT2(a, b) a##b
#define QL_CAT(a, b) QL_CAT2(a, b)
#define QL_TRY(lhs, expr)                                                 \
  auto QL_CAT(tried_, __LINE__) = (expr);                                 \
  if (!QL_CAT(tried_, __LINE__)) return Err(QL_CAT(tried_, __LINE__).error()); \
  lhs = std::move(*QL_CAT(tried_, __LINE__))

Result<Provider> read_provider(const Value& v) {
  auto m = Members::of(v, "struct Provider", {"kind", "route", "path", "op", "command", "timeout_ms",
                                              "base", "dir", "index"});
  if (!m) return Err(m.error());
  const Value* kind = m->get("kind");
  if (!kind) return m->missing("kind");
  static const char* kinds = "expected one of `builtin`, `cdylib`, `exec`, `http`, `static`";
  if (kind->type != T::string)
    return Err(fmt::format("invalid type: {}, {}{}", kind->describe(), kinds, json_tree::at(*kind)));
  const std::string& k = kind->text;
  auto req_string = [&](std::string_view name) -> Result<std::string> {
    const Value* f = m->get(name);
    if (!f) return m->missing(name);
    return as_string(*f);
  };
  auto timeout = [&]() -> Result<std::uint64_t> {
    const Value* f = m->get("timeout_ms");
    if (!f) return std::uint64_t{3000};
    return as_unsigned(*f, std::numeric_limits<std::uint64_t>::max(), "u64");
  };
  Provider p;
  if (k == "builtin") {
    BuiltinProvider b;
    QL_TRY(b.route, req_string("route"));
    p.v = std::move(b);
  } else if (k == "cdylib") {
    CdylibProvider c;
    QL_TRY(c.path, req_string("path"));
    if (const Value* op = m->get("op"); op && op->type != T::null) {
      QL_TRY(c.op, as_string(*op));
    }
    p.v = std::move(c);
  } else if (k == "exec") {
    ExecProvider e;
    const Value* cmd = m->get("command");
    if (!cmd) return m->missing("command");
    QL_TRY(e.command, as_list(*cmd, as_string));
    QL_TRY(e.timeout_ms, timeout());
    p.v = std::move(e);
  } else if (k == "http") {
    HttpProvider h;
    QL_TRY(h.base, req_string("base"));
    QL_TRY(h.timeout_ms, timeout());
    p.v = std::move(h);
  } else if (k == "static") {
    StaticProvider s;
    QL_TRY(s.dir, req_string("dir"));
    if (const Value* idx = m->get("index")) {
      QL_TRY(s.index, as_string(*idx));
    }
    p.v = std::move(s);
  } else {
    return Err(fmt::format("unknown variant `{}`, {}{}", k, kinds, json_tree::at(*kind)));
  }
  return p;
}

constexpr const char* kStatusChoices = "expected one of `deployed`, `declared`, `missing`, `not_applicable`";

bool is_status(std::string_view s) {
  return s == "deployed" || s == "declared" || s == "missing" || s == "not_applicable";
}

// A status as its text, or as a one-member object {"deployed": null}.
Result<std::string> read_status(const Value& v) {
  if (v.type == T::string) {
    if (!is_status(v.text)) return Err(fmt::format("unknown variant `{}`, {}{}", v.text, kStatusChoices, json_tree::at(v)));
    return v.text;
  }
  if (v.type == T::object) {
    if (v.members.size() != 1)
      return Err(fmt::format("invalid type: map with {} entries, expected a status with no value{}", v.members.size(),
                             json_tree::at(v)));
    const auto& [key, value] = v.members.front();
    if (!is_status(key)) return Err(fmt::format("unknown variant `{}`, {}{}", key, kStatusChoices, json_tree::at(v)));
    if (value.type != T::null) return type_error(value, "unit variant");
    return key;
  }
  return type_error(v, "a status text");
}

// A declared slot: an object, or an array of two to four elements in the
// order id, status, evidence, note.
Result<HydrationSlot> read_slot(const Value& v) {
  HydrationSlot s;
  if (v.type == T::array) {
    const auto& items = v.items;
    if (items.size() < 2)
      return Err(fmt::format("invalid length {}, expected struct Slot with 4 elements{}", items.size(), json_tree::at_end(v)));
    if (items.size() > 4)
      return Err(fmt::format("invalid length {}, expected fewer elements in array{}", items.size(), json_tree::at_end(v)));
    QL_TRY(s.id, as_string(items[0]));
    QL_TRY(s.status, read_status(items[1]));
    if (items.size() > 2) {
      QL_TRY(s.evidence, as_list(items[2], as_string));
    }
    if (items.size() > 3) {
      QL_TRY(s.note, as_string(items[3]));
    }
    return s;
  }
  auto m = Members::of(v, "struct Slot", {"id", "status", "evidence", "note"});
  if (!m) return Err(m.error());
  const Value* id = m->get("id");
  if (!id) return m->missing("id");
  QL_TRY(s.id, as_string(*id));
  const Value* st = m->get("status");
  if (!st) return m->missing("status");
  QL_TRY(s.status, read_status(*st));
  if (const Value* ev = m->get("evidence")) {
    QL_TRY(s.evidence, as_list(*ev, as_string));
  }
  if (const Value* note = m->get("note")) {
    QL_TRY(s.note, as_string(*note));
  }
  return s;
}

Result<MountDoc> read_doc_value(const Value& v) {
  auto m = Members::of(v, "struct MountDoc",
                       {"protocol", "name", "title", "version", "description", "provider", "a11y",
                        "tags", "source", "hydration", "auth", "forward_auth"});
  if (!m) return Err(m.error());
  MountDoc d;
  for (auto [name, field] : {std::pair{"protocol", &d.protocol}, std::pair{"name", &d.name},
                             std::pair{"title", &d.title}, std::pair{"version", &d.version},
                             std::pair{"description", &d.description},
                             std::pair{"source", &d.source}}) {
    if (const Value* f = m->get(name)) {
      QL_TRY(*field, as_string(*f));
    }
  }
  const Value* prov = m->get("provider");
  if (!prov) return m->missing("provider");
  QL_TRY(d.provider, read_provider(*prov));
  if (const Value* f = m->get("a11y")) {
    auto u64 = [](const Value& e) {
      return as_unsigned(e, std::numeric_limits<std::uint64_t>::max(), "u64");
    };
    QL_TRY(d.a11y, as_list(*f, u64));
  }
  if (const Value* f = m->get("tags")) {
    QL_TRY(d.tags, as_list(*f, as_string));
  }
  if (const Value* f = m->get("hydration")) {
    QL_TRY(d.hydration, as_list(*f, read_slot));
  }
  if (const Value* f = m->get("auth"); f && f->type != T::null) {
    QL_TRY(d.auth, as_string(*f));
  }
  if (const Value* f = m->get("forward_auth")) {
    QL_TRY(d.forward_auth, as_bool(*f));
  }
  return d;
}

std::string dump(const nlohmann::ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view Provider::kind() const {
  static constexpr std::string_view names[] = {"builtin", "cdylib", "exec", "http", "static"};
  return names[v.index()];
}

std::string Provider::detail() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, BuiltinProvider>) return p.route;
        else if constexpr (std::is_same_v<P, CdylibProvider>)
          return p.op ? fmt::format("{} · op {}", p.path, *p.op) : p.path;
        else if constexpr (std::is_same_v<P, ExecProvider>) {
          std::string s;
          for (std::size_t i = 0; i < p.command.size(); ++i) {
            if (i) s += ' ';
            s += p.command[i];
          }
          return s;
        } else if constexpr (std::is_same_v<P, HttpProvider>) return p.base;
        else return p.dir;
      },
      v);
}

nlohmann::ordered_json provider_json(const Provider& p) {
  nlohmann::ordered_json j;
  j["kind"] = std::string(p.kind());
  std::visit(
      [&](const auto& x) {
        using P = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<P, BuiltinProvider>) {
          j["route"] = x.route;
        } else if constexpr (std::is_same_v<P, CdylibProvider>) {
          j["path"] = x.path;
          if (x.op) j["op"] = *x.op;
        } else if constexpr (std::is_same_v<P, ExecProvider>) {
          j["command"] = x.command;
          j["timeout_ms"] = x.timeout_ms;
        } else if constexpr (std::is_same_v<P, HttpProvider>) {
          j["base"] = x.base;
          j["timeout_ms"] = x.timeout_ms;
        } else {
          j["dir"] = x.dir;
          j["index"] = x.index;
        }
      },
      p.v);
  return j;
}

nlohmann::ordered_json mount_doc_json(const MountDoc& d) {
  nlohmann::ordered_json j;
  j["protocol"] = d.protocol;
  j["name"] = d.name;
  j["title"] = d.title;
  j["version"] = d.version;
  j["description"] = d.description;
  j["provider"] = provider_json(d.provider);
  j["a11y"] = nlohmann::ordered_json::array();
  for (auto n : d.a11y) j["a11y"].push_back(n);
  j["tags"] = nlohmann::ordered_json::array();
  for (const auto& t : d.tags) j["tags"].push_back(t);
  j["source"] = d.source;
  j["hydration"] = nlohmann::ordered_json::array();
  for (const auto& s : d.hydration) {
    nlohmann::ordered_json e;
    e["id"] = s.id;
    e["status"] = s.status;
    e["evidence"] = s.evidence;
    e["note"] = s.note;
    j["hydration"].push_back(std::move(e));
  }
  if (d.auth) j["auth"] = *d.auth;
  if (d.forward_auth) j["forward_auth"] = true;
  return j;
}

std::string write_mount_doc_pretty(const MountDoc& doc) { return dump(mount_doc_json(doc), 2); }
std::string write_mount_doc_compact(const MountDoc& doc) { return dump(mount_doc_json(doc), -1); }

Result<MountDoc> read_mount_doc(std::string_view text) {
  auto v = json_tree::parse(text);
  if (!v) return Err(v.error());
  return read_doc_value(*v);
}

Result<MountDoc> read_mount_doc_prefix(std::string_view text, std::size_t& consumed) {
  auto v = json_tree::parse_prefix(text, consumed);
  if (!v) return Err(v.error());
  return read_doc_value(*v);
}

TileRequest TileRequest::make(std::string mount, std::string method, std::string path,
                              std::map<std::string, std::string> query,
                              std::optional<std::string> body) {
  TileRequest r;
  r.mount = std::move(mount);
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

std::string TileRequest::to_json() const {
  nlohmann::ordered_json j;
  j["protocol"] = protocol;
  j["mount"] = mount;
  j["method"] = method;
  j["path"] = path;
  j["query"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : query) j["query"][k] = v;
  j["body"] = body ? nlohmann::ordered_json(*body) : nlohmann::ordered_json(nullptr);
  return dump(j, -1);
}

TileResponse TileResponse::html(std::string body) {
  TileResponse r;
  r.body = std::move(body);
  return r;
}

TileResponse TileResponse::error(std::uint16_t status, std::string_view message) {
  TileResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::string(message) + "\n";
  return r;
}

Result<TileResponse> read_tile_response(const nlohmann::json& v) {
  if (!v.is_object()) return Err("invalid type: expected struct TileResponse");
  TileResponse r;
  auto str = [](const nlohmann::json& j, std::string_view name) -> Result<std::string> {
    if (!j.is_string()) return Err(fmt::format("invalid type: {}, expected a string for `{}`", j.type_name(), name));
    return j.get<std::string>();
  };
  if (auto it = v.find("status"); it != v.end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535)
      return Err(fmt::format("invalid value: {}, expected u16 for `status`", it->dump()));
    r.status = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
  if (auto it = v.find("content_type"); it != v.end()) {
    QL_TRY(r.content_type, str(*it, "content_type"));
  }
  if (auto it = v.find("headers"); it != v.end()) {
    if (!it->is_object()) return Err("invalid type: expected a map for `headers`");
    for (const auto& [k, hv] : it->items()) {
      QL_TRY(r.headers[k], str(hv, "headers"));
    }
  }
  if (auto it = v.find("body"); it != v.end()) {
    QL_TRY(r.body, str(*it, "body"));
  }
  if (auto it = v.find("body_base64"); it != v.end() && !it->is_null()) {
    QL_TRY(r.body_base64, str(*it, "body_base64"));
  }
  return r;
}

}  // namespace quillory::tile_mount
