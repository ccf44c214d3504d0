#include "server/tiles/nest.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "lib/text/text.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/tiles/static_files.hpp"
#include "server/tiles/tile_answer.hpp"

namespace quillory::tile_mount {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

std::string decode_refs(std::string v) {
  replace_all(v, "&lt;", "<");
  replace_all(v, "&gt;", ">");
  replace_all(v, "&quot;", "\"");
  replace_all(v, "&#39;", "'");
  replace_all(v, "&amp;", "&");
  return v;
}

void read_attributes(std::string_view text, Nest& nest) {
  std::size_t pos = 0;
  auto peek = [&](std::size_t& next) -> char32_t {
    next = pos;
    return qy::text::next_code_point(text, next);
  };
  auto skip_space = [&](bool slash) {
    while (pos < text.size()) {
      std::size_t next;
      char32_t c = peek(next);
      if (qy::text::is_unicode_space(c) || (slash && c == '/')) pos = next;
      else break;
    }
  };
  while (true) {
    skip_space(true);
    std::size_t name_start = pos;
    while (pos < text.size()) {
      std::size_t next;
      char32_t c = peek(next);
      if (qy::text::is_unicode_space(c) || c == '=') break;
      pos = next;
    }
    if (pos == name_start) return;
    std::string name = qy::text::to_lower(text.substr(name_start, pos - name_start));
    std::size_t after_name = pos;
    skip_space(false);
    std::string value;
    if (pos < text.size() && text[pos] == '=') {
      ++pos;
      skip_space(false);
      if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
        char q = text[pos++];
        auto close = text.find(q, pos);
        value = std::string(text.substr(pos, close == std::string_view::npos ? std::string_view::npos : close - pos));
        pos = close == std::string_view::npos ? text.size() : close + 1;
      } else {
        std::size_t start = pos;
        while (pos < text.size()) {
          std::size_t next;
          if (qy::text::is_unicode_space(peek(next))) break;
          pos = next;
        }
        value = std::string(text.substr(start, pos - start));
      }
    } else {
      pos = after_name;
    }
    value = decode_refs(std::move(value));
    if (name == "name") {
      nest.mount = value;
    } else if (name == "path") {
      std::size_t i = 0;
      while (i < value.size() && value[i] == '/') ++i;
      nest.path = value.substr(i);
    } else if (name == "query") {
      nest.query = parse_query(value);
    }
  }
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view text) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view raw) {
    std::string d = qy::text::percent_decode(raw);
    return qy::text::is_valid_utf8(d) ? d : std::string(raw);
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    auto amp = text.find('&', start);
    auto piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string k = decode(piece.substr(0, eq));
      std::string v = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
      out[std::move(k)] = std::move(v);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::vector<Nest> nests(std::string_view html) {
  static constexpr std::string_view open = "<jolv-tile";
  static constexpr std::string_view close = "</jolv-tile>";
  std::vector<Nest> out;
  std::size_t scan = 0;
  while (true) {
    auto start = html.find(open, scan);
    if (start == std::string_view::npos) break;
    std::size_t i = start + open.size();
    char quote = 0;
    std::size_t gt = std::string_view::npos;
    for (; i < html.size(); ++i) {
      char c = html[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        gt = i;
        break;
      }
    }
    if (gt == std::string_view::npos) break;
    Nest n;
    n.start = start;
    n.end = gt + 1;
    std::size_t j = n.end;
    while (j < html.size() && (html[j] == '\t' || html[j] == '\n' || html[j] == '\r' || html[j] == ' ')) ++j;
    if (html.substr(j, close.size()) == close) n.end = j + close.size();
    read_attributes(html.substr(start + open.size(), gt - start - open.size()), n);
    scan = n.end;
    out.push_back(std::move(n));
  }
  return out;
}

std::string nest_key(std::string_view mount, std::string_view path,
                     const std::map<std::string, std::string>& query) {
  std::string pairs;
  for (const auto& [k, v] : query) {
    if (!pairs.empty()) pairs += '&';
    pairs += k + "=" + v;
  }
  std::string key = fmt::format("{}/{}", mount, path);
  if (!pairs.empty()) key += "?" + pairs;
  return key;
}

Expanded expand(std::string html, std::vector<std::string> stack,
                std::shared_ptr<const MountTable> table, unsigned depth, bool session,
                const MountCaller& call) {
  auto found = nests(html);
  if (found.empty()) return {std::move(html), 0, {}};
  Expanded out;
  out.html.reserve(html.size());
  std::size_t pos = 0;
  for (const auto& n : found) {
    out.html.append(html, pos, n.start - pos);
    pos = n.end;
    auto fail = [&](std::string line, std::string_view message) {
      out.errors.push_back(std::move(line));
      out.html += nested_error(n.mount, message);
    };
    std::string plain = fmt::format("{}/{}", n.mount, n.path);
    if (depth == 0) {
      std::string m = fmt::format("nesting is deeper than {}", kNestDepth);
      fail(plain + ": " + m, m);
      continue;
    }
    if (!valid_name(n.mount)) {
      std::string m = fmt::format("'{}' is not one URL segment", n.mount);
      fail(plain + ": " + m, m);
      continue;
    }
    if (!valid_tail(n.path)) {
      fail(plain + ": path escapes the mount", "path escapes the mount");
      continue;
    }
    std::string key = nest_key(n.mount, n.path, n.query);
    if (std::find(stack.begin(), stack.end(), key) != stack.end()) {
      std::string joined;
      for (const auto& k : stack) joined += (joined.empty() ? "" : " -> ") + k;
      std::string m = fmt::format("cycle: {} -> {}", joined, key);
      fail(m, m);
      continue;
    }
    auto keyed = [&](std::string_view m) { fail(key + ": " + std::string(m), m); };
    const Mount* mount = table ? table->find(n.mount) : nullptr;
    if (!mount) {
      keyed("no such mount");
      continue;
    }
    auto kind = mount->doc.provider.kind();
    if (kind == "builtin") {
      keyed("a builtin mount is a route in this binary, not a fragment");
      continue;
    }
    if (mount->error) {
      fail(fmt::format("{}: did not load: {}", key, *mount->error), "did not load: " + *mount->error);
      continue;
    }
    if ((kind == "cdylib" || kind == "exec") && mount->doc.auth == "session" && !session) {
      keyed("execution needs a session");
      continue;
    }
    auto request = TileRequest::make(n.mount, "GET", n.path, n.query, std::nullopt);
    auto answer = call(*table, *mount, std::move(request));
    if (!answer) {
      keyed(answer.error());
      continue;
    }
    if (answer->status != 200 || answer->content_type.substr(0, 9) != "text/html") {
      keyed(fmt::format("answered {} {} (a nested tile is composed only from 200 text/html)",
                        answer->status, answer->content_type));
      continue;
    }
    if (out.html.size() + answer->body.size() > kBodyCap) {
      keyed(fmt::format("body limit {} bytes reached", kBodyCap));
      continue;
    }
    auto child_stack = stack;
    child_stack.push_back(key);
    auto child = expand(std::move(answer->body), std::move(child_stack), table, depth - 1, session, call);
    out.count += child.count + 1;
    out.errors.insert(out.errors.end(), child.errors.begin(), child.errors.end());
    out.html += child.html;
  }
  out.html.append(html, pos);
  return out;
}

}  // namespace quillory::tile_mount
