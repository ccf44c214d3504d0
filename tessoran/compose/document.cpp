// The only file that includes toml++: its header is heavy.
#include "tessoran/compose/document.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <sstream>
#include <variant>

// toml++ asserts, in debug builds only, on inputs its release parser reports
// as ordinary syntax errors ("[[[" at the top); keep the reported error.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

#include "lib/text/text.hpp"
#include "tessoran/compose/position.hpp"

namespace tessoran::compose {
namespace {

// Checks made before toml++ sees the text, each for a fault of toml++ 3.3:
// - dotted keys and table headers nest tables without its nesting limit, and
//   a deep enough tree overflows the stack when it is freed; dots outside
//   strings and comments bound that depth, and a document needs few;
// - its horizontal-whitespace test reaches an "unreachable" branch for many
//   non-ASCII characters (U+00A1..U+0499 among them). It runs on characters
//   outside strings and comments (which TOML 1.0 refuses anyway), on the
//   character after a backslash, or after a line-ending backslash's
//   whitespace, in a multi-line basic string, and on whatever follows a
//   control byte after a bare value, which TOML refuses too.
constexpr std::size_t kMaxBareDots = 4096;

struct PreCheck {
  std::size_t offset;
  std::string reason;
};

bool non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// A quote opens a string only where toml++ would read one: after a key or
// value separator. Elsewhere it is a stray character of a bare value, and
// what follows it counts as outside a string.
bool opens_string(char last) { return std::string_view("\n\r=[{,.").find(last) != std::string_view::npos; }

std::optional<PreCheck> pre_check(std::string_view t) {
  std::size_t dots = 0;
  std::size_t i = 0;
  char last = '\n';  // the last character that is not a blank or tab
  // Inside a bare value (a number, a date, a word): toml++ scans it up to
  // white space, "]", "}", "," or "#", quotes included, testing each
  // character for white space, so a quote there opens no string.
  bool bare = false;
  auto at = [&](std::string_view s) { return t.substr(i, s.size()) == s; };
  while (i < t.size()) {
    const char c = t[i];
    if (bare && std::string_view(" \t\r\n]},#").find(c) != std::string_view::npos) bare = false;
    if (!bare && std::string_view("=[,{").find(last) != std::string_view::npos &&
        std::string_view(" \t\r\n\"'[]{},#=").find(c) == std::string_view::npos)
      bare = true;
    if (c == '#' && !bare) {
      while (i < t.size() && t[i] != '\n') ++i;
      continue;
    }
    if ((c == '"' || c == '\'') && !bare && opens_string(last)) {
      last = c;
      if (at("\"\"\"") || at("'''")) {
        const std::string_view close = t.substr(i, 3);
        i += 3;
        while (i < t.size() && !at(close)) {
          if (c != '"' || t[i] != '\\') {
            ++i;
            continue;
          }
          std::size_t j = i + 1;
          while (j < t.size() && (t[j] == ' ' || t[j] == '\t' || t[j] == '\r' || t[j] == '\n')) ++j;
          if (j < t.size() && non_ascii(t[j]))
            return PreCheck{j, "a character outside ASCII right after a backslash and its white space in a "
                               "multi-line string is not read"};
          i = (j == i + 1) ? i + 2 : j;
        }
        // A closing run may hold up to two more quotes.
        while (i < t.size() && t[i] == c) ++i;
      } else {
        ++i;
        while (i < t.size() && t[i] != c && t[i] != '\n') i += (c == '"' && t[i] == '\\') ? 2 : 1;
        if (i < t.size() && t[i] == c) ++i;
      }
      continue;
    }
    if (c == '.' && ++dots > kMaxBareDots)
      return PreCheck{i, "more than " + std::to_string(kMaxBareDots) + " dots outside strings: tables nested too deep"};
    if (non_ascii(c)) return PreCheck{i, "a character outside ASCII stands outside a string or comment"};
    // toml++ reads a bare value up to white space, so a control byte can
    // carry its scan into what reads here as a string.
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
      return PreCheck{i, "a control character stands outside a string or comment"};
    if (c != ' ' && c != '\t') last = c;
    ++i;
  }
  return std::nullopt;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  ReadError error(ReadErrorKind kind, std::string reason, std::string path, std::string expected,
                  const toml::source_region& where) const {
    return error_at(kind, std::move(reason), std::move(path), std::move(expected),
                    where.begin.line ? offset_of(text_, where.begin.line, where.begin.column) : std::nullopt);
  }

  ReadError error_at(ReadErrorKind kind, std::string reason, std::string path, std::string expected,
                     std::optional<std::size_t> offset) const {
    ReadError e{kind, std::move(reason), std::move(path), std::move(expected), offset, {}};
    e.display = display(e);
    return e;
  }

  std::string display(const ReadError& e) const {
    std::optional<LineCol> lc = e.offset ? line_col(text_, *e.offset) : std::nullopt;
    if (!lc) return e.path.empty() ? e.reason : e.reason + " (at " + e.path + ")";
    std::size_t start = text_.rfind('\n', *e.offset == 0 ? 0 : *e.offset - 1);
    start = (start == std::string_view::npos || *e.offset == 0) ? 0 : start + 1;
    if (*e.offset > 0 && text_[*e.offset - 1] == '\n') start = *e.offset;
    std::size_t end = text_.find('\n', start);
    std::string_view line = text_.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The quoted line may hold bytes that are not UTF-8; the display goes
    // into JSON answers, so those bytes show as U+FFFD.
    return "line " + std::to_string(lc->line) + ", column " + std::to_string(lc->column) + ": " + e.reason + "\n" +
           qy::text::utf8_lossy(line) + "\n" + std::string(lc->column - 1, ' ') + "^";
  }

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// What was found, as the wrong-type reason names it.
std::string found(const toml::node& n) {
  std::ostringstream v;
  switch (n.type()) {
    case toml::node_type::string: return "string " + qy::text::debug_quoted(n.as_string()->get());
    case toml::node_type::integer: return "integer `" + std::to_string(n.as_integer()->get()) + "`";
    case toml::node_type::floating_point: v << *n.as_floating_point(); return "floating point `" + v.str() + "`";
    case toml::node_type::boolean: return n.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::date: v << *n.as_date(); return "date `" + v.str() + "`";
    case toml::node_type::time: v << *n.as_time(); return "time `" + v.str() + "`";
    case toml::node_type::date_time: v << *n.as_date_time(); return "datetime `" + v.str() + "`";
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    default: return "nothing";
  }
}

std::string one_of(std::span<const std::string_view> keys) {
  std::string out;
  for (std::string_view k : keys) out += (out.empty() ? "`" : ", `") + std::string(k) + "`";
  return out;
}

// A table's entries in the order of the text (toml++ keeps them by name).
std::vector<std::pair<const toml::key*, const toml::node*>> in_text_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [k, v] : t) entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return entries;
}

template <class R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*, std::vector<std::string> R::*>;

template <class R>
struct Field {
  std::string_view key;
  bool required;
  Member<R> member;
};

template <class R>
struct Schema {
  std::string_view name;           // "TileRef"
  std::size_t min_values;          // of the positional form
  std::vector<Field<R>> fields;    // declaration order
  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> k;
    for (const Field<R>& f : fields) k.push_back(f.key);
    return k;
  }
};

const Schema<TileRef> kTileRef{"TileRef", 1, {{"name", true, &TileRef::name}, {"body", false, &TileRef::body}}};
const Schema<NixUnit> kNixUnit{"NixUnit", 2, {{"name", true, &NixUnit::name}, {"expr", true, &NixUnit::expr}}};
const Schema<RustUnit> kRustUnit{"RustUnit", 1,
                                 {{"crate", true, &RustUnit::krate},
                                  {"edition", false, &RustUnit::edition},
                                  {"deps", false, &RustUnit::deps},
                                  {"source", false, &RustUnit::source}}};
const Schema<VendorUnit> kVendorUnit{
    "VendorUnit", 1, {{"module", true, &VendorUnit::module}, {"source", false, &VendorUnit::source}}};
const Schema<Build> kBuild{"Build", 0,
                           {{"via", false, &Build::via},
                            {"pipeline", false, &Build::pipeline},
                            {"agents", false, &Build::agents}}};

constexpr std::string_view kRootKeys[] = {"protocol", "name", "tiles", "nix", "rust", "vendor", "build"};

class Decoder {
 public:
  explicit Decoder(const Reader& r) : r_(r) {}

  std::optional<ReadError> text(const toml::node& n, const std::string& path, std::string& out) const {
    if (!n.is_string()) return wrong_type(n, path, "a string");
    out = n.as_string()->get();
    return std::nullopt;
  }

  std::optional<ReadError> texts(const toml::node& n, const std::string& path, std::vector<std::string>& out) const {
    if (!n.is_array()) return wrong_type(n, path, "a sequence");
    const toml::array& a = *n.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      std::string v;
      if (auto e = text(a[i], path + "[" + std::to_string(i) + "]", v)) return e;
      out.push_back(std::move(v));
    }
    return std::nullopt;
  }

  template <class R>
  std::optional<ReadError> value(const Field<R>& f, const toml::node& n, const std::string& path, R& rec) const {
    return std::visit(
        [&](auto m) -> std::optional<ReadError> {
          using M = decltype(m);
          if constexpr (std::is_same_v<M, std::vector<std::string> R::*>) {
            return texts(n, path, rec.*m);
          } else {
            std::string v;
            if (auto e = text(n, path, v)) return e;
            rec.*m = std::move(v);
            return std::nullopt;
          }
        },
        f.member);
  }

  template <class R>
  std::expected<R, ReadError> record(const toml::node& n, const Schema<R>& s, const std::string& path) const {
    R rec{};
    if (const toml::table* t = n.as_table()) {
      std::vector<bool> seen(s.fields.size());
      for (auto [k, v] : in_text_order(*t)) {
        auto f = std::find_if(s.fields.begin(), s.fields.end(), [&](const Field<R>& f) { return f.key == k->str(); });
        std::string kpath = path + "." + std::string(k->str());
        if (f == s.fields.end()) {
          auto keys = s.keys();
          return std::unexpected(r_.error(ReadErrorKind::unknown_key,
                                          "unknown field `" + std::string(k->str()) + "`, expected one of " + one_of(keys),
                                          kpath, "", k->source()));
        }
        if (auto e = value(*f, *v, kpath, rec)) return std::unexpected(*e);
        seen[f - s.fields.begin()] = true;
      }
      for (std::size_t i = 0; i < s.fields.size(); ++i) {
        if (s.fields[i].required && !seen[i])
          return std::unexpected(r_.error(ReadErrorKind::missing_key,
                                          "missing field `" + std::string(s.fields[i].key) + "`",
                                          path + "." + std::string(s.fields[i].key), "", t->source()));
      }
      return rec;
    }
    if (const toml::array* a = n.as_array()) {
      if (a->size() < s.min_values) {
        std::string expected =
            "struct " + std::string(s.name) + " with " + std::to_string(s.fields.size()) + " elements";
        return std::unexpected(r_.error(ReadErrorKind::length,
                                        "invalid length " + std::to_string(a->size()) + ", expected " + expected, path,
                                        expected, a->source()));
      }
      for (std::size_t i = 0; i < std::min(a->size(), s.fields.size()); ++i) {
        if (auto e = value(s.fields[i], (*a)[i], path + "." + std::string(s.fields[i].key), rec))
          return std::unexpected(*e);
      }
      return rec;
    }
    return std::unexpected(wrong_type(n, path, "struct " + std::string(s.name)));
  }

  template <class R>
  std::optional<ReadError> list(const toml::node& n, const Schema<R>& s, const std::string& path,
                                std::vector<R>& out) const {
    const toml::array* a = n.as_array();
    if (!a) return wrong_type(n, path, "a sequence");
    for (std::size_t i = 0; i < a->size(); ++i) {
      auto rec = record((*a)[i], s, path + "[" + std::to_string(i) + "]");
      if (!rec) return rec.error();
      out.push_back(std::move(*rec));
    }
    return std::nullopt;
  }

  std::expected<Composition, ReadError> root(const toml::table& t) const {
    Composition doc;
    for (auto [k, v] : in_text_order(t)) {
      const std::string key(k->str());
      std::optional<ReadError> e;
      if (key == "protocol" || key == "name") {
        std::string s;
        e = text(*v, key, s);
        (key == "protocol" ? doc.protocol : doc.name) = std::move(s);
      } else if (key == "tiles") {
        e = list(*v, kTileRef, key, doc.tiles);
      } else if (key == "nix") {
        e = list(*v, kNixUnit, key, doc.nix);
      } else if (key == "rust") {
        e = list(*v, kRustUnit, key, doc.rust);
      } else if (key == "vendor") {
        e = list(*v, kVendorUnit, key, doc.vendor);
      } else if (key == "build") {
        auto b = record(*v, kBuild, key);
        if (!b) return std::unexpected(b.error());
        doc.build = std::move(*b);
      } else {
        return std::unexpected(r_.error(ReadErrorKind::unknown_key,
                                        "unknown field `" + key + "`, expected one of " + one_of(kRootKeys), key, "",
                                        k->source()));
      }
      if (e) return std::unexpected(std::move(*e));
    }
    return doc;
  }

 private:
  ReadError wrong_type(const toml::node& n, const std::string& path, std::string expected) const {
    std::string reason = "invalid type: " + found(n) + ", expected " + expected;
    return r_.error(ReadErrorKind::wrong_type, std::move(reason), path, std::move(expected), n.source());
  }

  const Reader& r_;
};

// The table a redefined key stands in: the last table header above the
// offending line, or the root.
std::string enclosing_table(std::string_view text, std::optional<std::size_t> offset) {
  std::string_view before = text.substr(0, offset.value_or(0));
  std::size_t line_start = before.rfind('\n');
  before = line_start == std::string_view::npos ? std::string_view{} : before.substr(0, line_start);
  for (std::string_view line : [&] {
         auto lines = qy::text::split_lines(before);
         std::reverse(lines.begin(), lines.end());
         return lines;
       }()) {
    std::string_view t = qy::text::trim(line);
    if (t.starts_with("[")) {
      std::size_t close = t.rfind(']');
      return "table " + std::string(t.substr(0, close == std::string_view::npos ? t.size() : close + 1));
    }
  }
  return "the document root";
}

std::expected<toml::table, ReadError> parse(const Reader& r) {
  if (auto bad = pre_check(r.text()))
    return std::unexpected(r.error_at(ReadErrorKind::syntax, std::move(bad->reason), "", "", bad->offset));
  // toml++ reaches an unreachable branch on some bytes that are not UTF-8
  // inside strings and comments; no caller may hand it such a text.
  if (const std::size_t valid = qy::text::utf8_valid_prefix(r.text()); valid < r.text().size())
    return std::unexpected(r.error_at(ReadErrorKind::syntax, "the text is not UTF-8", "", "", valid));
  try {
    return toml::parse(r.text());
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    std::optional<std::size_t> offset = b.line ? offset_of(r.text(), b.line, b.column) : std::nullopt;
    std::string reason(e.description());
    if (reason.find("cannot redefine existing") != std::string::npos && reason.find("key-value pair") != std::string::npos)
      reason += " in " + enclosing_table(r.text(), offset);
    return std::unexpected(r.error_at(ReadErrorKind::syntax, std::move(reason), "", "", offset));
  }
}

}  // namespace

std::expected<Composition, ReadError> read_document(std::string_view text) {
  Reader r(text);
  auto table = parse(r);
  if (!table) return std::unexpected(std::move(table.error()));
  return Decoder(r).root(*table);
}

std::expected<std::vector<RootEntry>, ReadError> read_dependency_line(std::string_view line) {
  const std::string text = "[dependencies]\n" + std::string(line);
  Reader r(text);
  auto table = parse(r);
  if (!table) return std::unexpected(std::move(table.error()));
  std::vector<RootEntry> entries;
  for (auto [k, v] : in_text_order(*table)) {
    RootEntry e{std::string(k->str()), v->is_table(), {}};
    if (const toml::table* t = v->as_table())
      for (auto [ik, iv] : in_text_order(*t)) e.entries.emplace_back(ik->str());
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace tessoran::compose
