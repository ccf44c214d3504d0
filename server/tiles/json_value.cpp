#include "server/tiles/json_value.hpp"

#include <fmt/core.h>

#include "lib/json/reader.hpp"
#include "lib/text/text.hpp"

namespace quillory::tile_mount::json_tree {

namespace {

using qy::json::Kind;

// Builds the tree with the shared pull reader; only the positions of the
// values are added here.
struct Builder {
  std::string_view text;
  qy::json::Reader r;
  std::size_t line = 1, line_start = 0, scanned = 0;

  explicit Builder(std::string_view t) : text(t), r(t) {}

  void advance_to(std::size_t off) {
    for (; scanned < off && scanned < text.size(); ++scanned)
      if (text[scanned] == '\n') {
        ++line;
        line_start = scanned + 1;
      }
  }
  void place(Value& v, std::size_t off) {
    advance_to(off);
    v.line = line;
    v.column = off - line_start + 1;
  }
  void place_end(Value& v, std::size_t off) {
    advance_to(off);
    v.end_line = line;
    v.end_column = off - line_start;
  }

  bool value(Value& v) {
    bool ok = read(v);
    place_end(v, r.offset());
    return ok;
  }

  bool read(Value& v) {
    Kind k = r.peek();
    place(v, r.offset());
    switch (k) {
      case Kind::null:
        v.type = Value::Type::null;
        return r.read_null("a value");
      case Kind::boolean:
        v.type = Value::Type::boolean;
        return r.read_bool(v.boolean);
      case Kind::number: {
        std::size_t start = r.offset();
        qy::json::Number n;
        if (!r.read_number(n)) return false;
        v.type = Value::Type::number;
        v.integer = n.type != qy::json::Number::Type::f64 && text.substr(start, r.offset() - start).find_first_of(".eE") == std::string_view::npos;
        v.text = std::string(text.substr(start, r.offset() - start));
        return true;
      }
      case Kind::string:
        v.type = Value::Type::string;
        return r.read_string(v.text);
      case Kind::array: {
        v.type = Value::Type::array;
        bool ok = r.begin_array();
        while (ok && r.next_element()) {
          v.items.emplace_back();
          if (!value(v.items.back())) ok = false;
        }
        r.end_array();
        return ok && !r.failed();
      }
      case Kind::object: {
        v.type = Value::Type::object;
        bool ok = r.begin_object();
        std::string_view key;
        while (ok && r.next_key(key)) {
          std::string name(key);
          if (!r.colon()) {
            ok = false;
            break;
          }
          v.members.emplace_back(std::move(name), Value{});
          if (!value(v.members.back().second)) ok = false;
        }
        r.end_object();
        return ok && !r.failed();
      }
      default:
        r.skip_value();  // fails with the reader's own message
        return false;
    }
  }
};

}  // namespace

std::string Value::describe() const {
  switch (type) {
    case Type::null: return "null";
    case Type::boolean: return fmt::format("boolean `{}`", boolean ? "true" : "false");
    case Type::number: return fmt::format("{} `{}`", integer ? "integer" : "floating point", text);
    case Type::string: return fmt::format("string {}", qy::text::debug_quoted(text));
    case Type::array: return "sequence";
    case Type::object: return "map";
  }
  return "value";
}

std::string at(const Value& v) {
  bool container = v.type == Value::Type::array || v.type == Value::Type::object;
  return container ? fmt::format(" at line {} column {}", v.line, v.column)
                   : fmt::format(" at line {} column {}", v.end_line, v.end_column);
}

std::string at_end(const Value& v) {
  return fmt::format(" at line {} column {}", v.end_line, v.end_column);
}

std::expected<Value, std::string> parse_prefix(std::string_view text, std::size_t& consumed) {
  Builder b(text);
  Value v;
  bool ok = b.value(v);
  consumed = b.r.offset();
  if (!ok || b.r.failed()) return std::unexpected(b.r.error());
  return v;
}

std::expected<Value, std::string> parse(std::string_view text) {
  Builder b(text);
  Value v;
  if (!b.value(v) || !b.r.finish()) return std::unexpected(b.r.error());
  return v;
}

}  // namespace quillory::tile_mount::json_tree
