// Test helpers over the wire for what HTTP asks of every program: HEAD
// wherever GET is served, and 405 with "Allow" for a known path asked with
// a method it lacks. Used by lib/http's own tests and by the programs'.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/tests/wire.hpp"

namespace wire {

// Each target asked with GET, then with HEAD on the same connection: HEAD
// answers GET's status and fields (Date aside, and the named fields whose
// values change per answer), a Content-Length of GET's body when GET sent
// one with a length, and no body: the next answer on the connection is read
// cleanly.
inline void expect_head_like_get(std::uint16_t port, const std::vector<std::string>& targets,
                                 std::string_view extra = "", const std::vector<std::string>& varying = {}) {
  std::optional<Conn> c(std::in_place, port);
  int first_status = 0;
  for (const auto& t : targets) {
    auto get = c->request(req("GET", t, extra));
    ASSERT_TRUE(get) << "GET " << t;
    if (get->closed) c.emplace(port);
    auto head = c->request(req("HEAD", t, extra), true);
    ASSERT_TRUE(head) << "HEAD " << t;
    EXPECT_EQ(head->status, get->status) << t;
    if (!first_status) first_status = get->status;
    auto fields = [&](const Reply& r) {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& [n, v] : r.headers) {
        std::string name = n;
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "date") continue;
        bool varies = false;
        for (const auto& w : varying) varies = varies || w == name;
        out.emplace_back(name, varies ? "" : v);
      }
      return out;
    };
    EXPECT_EQ(fields(*head), fields(*get)) << t;
    if (get->headers.has("content-length"))
      EXPECT_EQ(head->headers.get("content-length"), std::to_string(get->body.size())) << t;
    if (head->closed) c.emplace(port);
  }
  // Nothing of a HEAD's body was left on the connection.
  auto after = c->request(req("GET", targets.front(), extra));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, first_status);
}

struct NotAllowed {
  const char* method;
  const char* target;
  const char* allow;
};

// Each row answers 405 with exactly its "Allow".
template <std::size_t N>
void expect_not_allowed(std::uint16_t port, const NotAllowed (&rows)[N], std::string_view extra = "") {
  for (const auto& row : rows) {
    auto r = once(port, req(row.method, row.target, extra), std::string_view(row.method) == "HEAD");
    ASSERT_TRUE(r) << row.method << " " << row.target;
    EXPECT_EQ(r->status, 405) << row.method << " " << row.target;
    EXPECT_EQ(std::string(r->headers.get("allow").value_or("(none)")), row.allow) << row.method << " " << row.target;
  }
}

}  // namespace wire
