// The script of one fake program (fake_program.hpp) as the writer stores it
// and the fake reads it back: rules matched on the arguments, each with
// replies used in turn, each reply a list of steps. Stored as a flat list
// of length-prefixed tokens ("<decimal length>:" then the bytes then "\n"),
// so any bytes (invalid UTF-8, NUL, line feeds) survive exactly.
// Header-only and free of the project's libraries: the fake program links
// nothing but the C++ runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qy::testing::fake_spec {

// One thing a reply does, in order. `num`, `a` and `b` mean what the kind
// says (see FakeReply in fake_program.hpp).
struct Step {
  std::string kind;
  std::int64_t num = 0;
  std::string a;
  std::string b;
};

struct Reply {
  // "record" reads stdin to its end and keeps it, "ignore" leaves it
  // unread, "close" closes it unread.
  std::string stdin_mode = "record";
  std::vector<Step> steps;  // the last one is "exit" or "signal"
};

struct Rule {
  std::vector<std::string> args_prefix;  // empty: every call
  std::vector<Reply> replies;            // the last one repeats
};

struct Spec {
  std::vector<Rule> rules;  // the first rule that matches answers
};

inline void put_token(std::string& out, std::string_view bytes) {
  out += std::to_string(bytes.size());
  out += ':';
  out.append(bytes.data(), bytes.size());
  out += '\n';
}

inline std::string encode(const Spec& spec) {
  std::string out;
  put_token(out, "fake-spec-1");
  put_token(out, std::to_string(spec.rules.size()));
  for (const auto& rule : spec.rules) {
    put_token(out, std::to_string(rule.args_prefix.size()));
    for (const auto& a : rule.args_prefix) put_token(out, a);
    put_token(out, std::to_string(rule.replies.size()));
    for (const auto& reply : rule.replies) {
      put_token(out, reply.stdin_mode);
      put_token(out, std::to_string(reply.steps.size()));
      for (const auto& s : reply.steps) {
        put_token(out, s.kind);
        put_token(out, std::to_string(s.num));
        put_token(out, s.a);
        put_token(out, s.b);
      }
    }
  }
  return out;
}

namespace detail {

struct Reader {
  std::string_view in;
  bool ok = true;

  std::string token() {
    std::size_t colon = in.find(':');
    if (!ok || colon == std::string_view::npos || colon == 0 || colon > 12) return fail();
    std::size_t len = 0;
    for (char c : in.substr(0, colon)) {
      if (c < '0' || c > '9') return fail();
      len = len * 10 + static_cast<std::size_t>(c - '0');
    }
    in.remove_prefix(colon + 1);
    if (in.size() < len + 1 || in[len] != '\n') return fail();
    std::string t(in.substr(0, len));
    in.remove_prefix(len + 1);
    return t;
  }
  std::int64_t number() {
    std::string t = token();
    if (!ok || t.empty()) return fail(), 0;
    bool neg = t[0] == '-';
    std::int64_t v = 0;
    for (std::size_t i = neg ? 1 : 0; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9' || v > (INT64_MAX - 9) / 10) return fail(), 0;
      v = v * 10 + (t[i] - '0');
    }
    return neg ? -v : v;
  }
  std::size_t count() {
    std::int64_t n = number();
    if (n < 0 || n > 1000000) return fail(), 0;
    return static_cast<std::size_t>(n);
  }
  std::string fail() {
    ok = false;
    return {};
  }
};

}  // namespace detail

inline std::optional<Spec> decode(std::string_view bytes) {
  detail::Reader r{bytes};
  if (r.token() != "fake-spec-1") return std::nullopt;
  Spec spec;
  spec.rules.resize(r.count());
  for (auto& rule : spec.rules) {
    rule.args_prefix.resize(r.count());
    for (auto& a : rule.args_prefix) a = r.token();
    rule.replies.resize(r.count());
    for (auto& reply : rule.replies) {
      reply.stdin_mode = r.token();
      reply.steps.resize(r.count());
      for (auto& s : reply.steps) {
        s.kind = r.token();
        s.num = r.number();
        s.a = r.token();
        s.b = r.token();
      }
      if (!r.ok) return std::nullopt;
    }
  }
  if (!r.ok || !r.in.empty()) return std::nullopt;
  return spec;
}

}  // namespace qy::testing::fake_spec
