// The three query-string readings, one table each.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/http/request.hpp"
#include "server/core/query_param.hpp"

namespace h = quillory::handlers;

// Names are matched without decoding, so "%71" is not "q". The first match wins. A name with no
// "=" and an absent name both give "", so callers cannot tell them apart.
TEST(QueryParam, PriorityParamKeepsPlusAndComparesRawNames) {
  struct Case {
    std::string query, name, want;
  } cases[] = {
      {"q=a%20b&q=c", "q", "a b"},
      {"Q=x", "q", ""},
      {"q", "q", ""},
      {"q=a+b", "q", "a+b"},
      {"%71=x", "q", ""},
      {"&&q=1", "q", "1"},
      {"q=%ff%fe", "q", "%ff%fe"},  // not UTF-8 once decoded: the raw value
      {"q=%C3%A9", "q", "\u00E9"},
      {"q=a=b", "q", "a=b"},
      {"path=%2Ftmp%2Fx&x=1", "path", "/tmp/x"},
      {"", "q", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h::priority_param(c.query, c.name), c.want) << c.query;

  // The overload taking a request reads the query from its target. "%2B" decodes to "+" and a
  // literal "+" stays, so both come out the same.
  qy::http::Request req;
  req.set_target("/surface/file?path=a%2Bb+c");
  EXPECT_EQ(h::priority_param(req, "path"), "a+b+c");
}

// An absent name gives nullopt, while a bare "q" gives an empty value. A string with no "?" is
// read as a query itself, as "q=first&q=second" shows.
TEST(QueryParam, ParseQueryParamTrimsAndDecodesPlus) {
  struct Case {
    std::string uri, name;
    std::optional<std::string> want;
  } cases[] = {
      {"/api/search?q=a+b%20c", "q", "a b c"},
      {"/api/search?q=%20x%20", "q", " x "},  // trimmed before decoding, so encoded spaces stay
      {"/api/search?+q+=+v+", "q", std::nullopt},  // "+" is not white space before decoding
      {"/api/search? q = v ", "q", "v"},
      {"/api/search?q", "q", ""},
      {"/api/search?x=1", "q", std::nullopt},
      {"/api/search", "q", std::nullopt},
      {"q=first&q=second", "q", "first"},
      {"/x?q=%ff", "q", "\uFFFD"},
      {"/x?q=100%", "q", "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(h::parse_query_param(c.uri, c.name), c.want) << c.uri;
}

// The term is the piece between the first and second "=", whatever name stands before it.
// "q=abc&limit=5" therefore gives "abc&limit", and nothing is decoded.
TEST(QueryParam, RawQueryTerm) {
  struct Case {
    std::string query, want;
  } cases[] = {
      {"q=abc", "abc"},
      {"q=abc&limit=5", "abc&limit"},
      {"x=abc", "abc"},
      {"q=hello%20world", "hello%20world"},
      {"q=", ""},
      {"", ""},
      {"abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h::raw_query_term(c.query), c.want) << c.query;
}
