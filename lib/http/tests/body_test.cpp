/*
 * Exercises the body readers without a network: post and Request::with_body build requests in
 * memory, and each test hands them to a reader and compares its value or its ready-made error
 * response. JSON, form, raw, query and path input are checked for exact status and text, because
 * clients see those words. The multipart tests go further down, from read_multipart to the scanner
 * beneath it, and also bound the work the scanner may do.
 */
#include "lib/http/body.hpp"
#include "lib/http/multipart.hpp"

#include <gtest/gtest.h>

using namespace qy::http;

namespace {

// An empty content_type leaves the header out, which is how the missing-type cases are made. With
// chunked set the request is marked as streamed, so a reader finds out that the body is too big
// only while reading.
Request post(std::string body, std::string content_type, bool chunked = false) {
  Headers h;
  if (!content_type.empty()) h.add("Content-Type", content_type);
  if (chunked) h.add("Transfer-Encoding", "chunked");
  return Request::with_body("POST", "/x", std::move(body), h);
}

// A minimal reader for json_body: text starting with a brace is returned as it is, anything else
// gives one fixed error. That lets the test see the reader's own message behind the "Json
// deserialize error: " prefix.
std::expected<std::string, std::string> read_name(std::string_view s) {
  if (s.starts_with("{")) return std::string(s);
  return std::unexpected("expected value at line 1 column 1");
}

const std::string kNotJson = "Content type error: send Content-Type: application/json (or a +json type)";

// The rows pin down which media types count as JSON: case and parameters are ignored, text/json
// and a +json suffix pass, but "application/+json" fails because nothing stands before the suffix.
// A wrong type answers 415, a reader error 400.
TEST(Body, JsonReaderChecksTypeLimitAndReader) {
  struct {
    std::string type, body;
    int status;
    std::string text;
  } cases[] = {
      {"application/json", "{}", 200, "{}"},
      {"application/json; charset=utf-8", "{}", 200, "{}"},
      {"Application/JSON", "{}", 200, "{}"},
      {"application/ld+json", "{}", 200, "{}"},
      {"text/plain", "{}", 415, kNotJson},
      {"", "{}", 415, kNotJson},
      {"text/json", "{}", 200, "{}"},
      {"application/jsonx", "{}", 415, kNotJson},
      {"application/+json", "{}", 415, kNotJson},
      {"json", "{}", 415, kNotJson},
      {"application/json", "nope", 400, "Json deserialize error: expected value at line 1 column 1"},
  };
  for (auto& c : cases) {
    auto req = post(c.body, c.type);
    auto v = json_body<std::string>(req, &read_name);
    if (c.status == 200) {
      ASSERT_TRUE(v) << c.type;
      EXPECT_EQ(*v, c.text);
    } else {
      ASSERT_FALSE(v) << c.type;
      EXPECT_EQ(v.error().status, c.status) << c.type;
      EXPECT_EQ(v.error().body, c.text) << c.type;
      EXPECT_EQ(v.error().headers.get("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Body, LimitsAnswerTheirFixedTexts) {
  // One byte over the limit, 2097152 + 1 = 2097153, the smallest body that must be refused.
  const std::string big(kJsonBodyLimit + 1, 'x');
  auto declared = post(big, "application/json");
  auto j = json_text(declared);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().status, 413);
  EXPECT_EQ(j.error().body, "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).");

  // The same bytes without a declared length: the full size is not known up front, so the text
  // names only the limit.
  auto streamed = post(big, "application/json", true);
  j = json_text(streamed);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().body, "JSON payload has exceeded limit (2097152 bytes).");

  // 16384 + 5 = 16389, the number expected in both form messages below.
  auto form = post(std::string(kFormBodyLimit + 5, 'a'), "application/x-www-form-urlencoded");
  auto f = form_pairs(form);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().status, 413);
  EXPECT_EQ(f.error().body, "URL encoded payload is larger (16389 bytes) than allowed (limit: 16384 bytes).");
  auto form_chunked = post(std::string(kFormBodyLimit + 5, 'a'), "application/x-www-form-urlencoded", true);
  f = form_pairs(form_chunked);
  // Without a declared length the text names the bytes received by then.
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().status, 413);
  EXPECT_EQ(f.error().body, "URL encoded payload is larger (16389 bytes) than allowed (limit: 16384 bytes).");

  // Five bytes against a limit of four are refused, and exactly four pass further down: the limit
  // itself is still allowed.
  auto raw = post("12345", "");
  auto r = raw_body(raw, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 413);
  EXPECT_EQ(r.error().body, "Payload reached size limit.");
  auto fits = post("1234", "");
  EXPECT_EQ(raw_body(fits, 4).value(), "1234");
}

TEST(Body, FormAndQueryFields) {
  // "x+y%21" decodes to "x y!", since a plus means a space in form data. The field a appears
  // twice, which is reported only when that field is read, so b stays readable.
  auto req = post("a=1&b=x+y%21&a=2", "application/x-www-form-urlencoded; charset=utf-8");
  auto pairs = form_pairs(req);
  ASSERT_TRUE(pairs);
  Fields f(*pairs);
  EXPECT_EQ(f.text("b").value(), "x y!");
  EXPECT_EQ(f.text("a").error(), "duplicate field `a`");
  // An absent field is an empty optional for text but an error for required_text.
  EXPECT_EQ(f.text("zz").value(), std::nullopt);
  EXPECT_EQ(f.required_text("zz").error(), "missing field `zz`");

  auto notform = post("a=1", "text/plain");
  EXPECT_EQ(form_pairs(notform).error().body, "Content type error: send Content-Type: application/x-www-form-urlencoded");
  EXPECT_EQ(form_pairs(notform).error().status, 415);

  // A bare plus in the query decodes to a space, so "+3" arrives as " 3" and fails, while "%2B3"
  // arrives as "+3" and reads as 3. The row of twenty nines exceeds what 64 bits can hold. An
  // empty query is fine because the field is optional.
  struct {
    const char* query;
    std::string error;  // "" when it reads
  } cases[] = {
      {"page=3", ""},
      {"page=%2B3", ""},
      {"page=+3", "invalid digit found in string"},
      {"", ""},
      {"page=3&page=4", "duplicate field `page`"},
      {"page=3x", "invalid digit found in string"},
      {"page=-1", "invalid digit found in string"},
      {"page=", "cannot parse integer from empty string"},
      {"page=99999999999999999999", "number too large to fit in target type"},
  };
  for (auto& c : cases) {
    auto q = Request::with_body("GET", std::string("/list?") + c.query, "");
    auto v = query<std::optional<std::uint64_t>>(
        q, [](const Pairs& p) { return Fields(p).u64("page"); });
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.query;
    } else {
      ASSERT_FALSE(v) << c.query;
      EXPECT_EQ(v.error().status, 400);
      EXPECT_EQ(v.error().body, "Query deserialize error: " + c.error) << c.query;
    }
  }
  // The lowest 64-bit value must read exactly, and one below it must fail with its own text
  // instead of wrapping.
  EXPECT_EQ(parse_i64("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(parse_i64("-9223372036854775809").error(), "number too small to fit in target type");
}

// A path value that is no number answers 404, not 400, as if no such resource existed. The value
// is quoted back, with the invalid byte 0xFF replaced by U+FFFD (EF BF BD) so that the answer
// remains valid UTF-8.
TEST(Body, PathParametersByType) {
  struct {
    std::string value;
    int status;  // 0 when it reads
    std::string body;
  } cases[] = {
      {"7", 0, ""},
      {"+7", 0, ""},
      {"x", 404, "can not parse \"x\" to a u64"},
      {"-1", 404, "can not parse \"-1\" to a u64"},
      {"", 404, "can not parse \"\" to a u64"},
      {"99999999999999999999", 404, "can not parse \"99999999999999999999\" to a u64"},
      {"a\xff", 404, "can not parse \"a\xEF\xBF\xBD\" to a u64"},
  };
  for (const auto& c : cases) {
    auto req = Request::with_body("GET", "/x", "");
    // No router runs here, so the captured parameters are set by hand.
    req.params = {{"idx", c.value}};
    auto n = path_u64(req, "idx");
    if (c.status == 0) {
      EXPECT_EQ(n.value(), 7u);
      continue;
    }
    ASSERT_FALSE(n) << c.value;
    EXPECT_EQ(n.error().status, c.status);
    EXPECT_EQ(n.error().body, c.body);
  }

  auto req = Request::with_body("GET", "/x", "");
  req.params = {{"cid", "bafy"}, {"tail", "a/\xff.txt"}};
  EXPECT_EQ(path_text(req, "cid").value(), "bafy");
  ASSERT_FALSE(path_text(req, "tail"));
  // Only tail holds an invalid byte, and the message must name that parameter and not cid.
  auto refused = refuse_non_utf8_params(req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "Path deserialize error: the path parameter `tail` is not valid UTF-8");
  // The same request with valid UTF-8 in place, though not ASCII, is no longer refused.
  req.params[1].second = "a/é.txt";
  EXPECT_FALSE(refuse_non_utf8_params(req));
}

// A body full of traps: text before the first delimiter and after the last, escaped quotes in the
// file name, and a data line that begins with two dashes without being a delimiter.
std::string form_body_text(const std::string& boundary) {
  return "preamble\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHello\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".txt\"\r\n"
         "Content-Type: text/plain\r\n\r\nline1\r\n--not-the-end\r\nline2\r\n--" +
         boundary + "--\r\nepilogue";
}

TEST(Multipart, ReadsFieldsAndFilesWithLimits) {
  const std::string b = "XyZ123";
  auto req = post(form_body_text(b), "multipart/form-data; boundary=" + b);
  auto parts = read_multipart(req);
  ASSERT_TRUE(parts) << parts.error().message;
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].head.name, "title");
  EXPECT_EQ((*parts)[0].data, "Hello");
  EXPECT_FALSE((*parts)[0].head.filename);
  EXPECT_EQ((*parts)[1].head.filename, "a \"b\".txt");
  EXPECT_EQ((*parts)[1].head.content_type, "text/plain");
  // The line break in front of a delimiter belongs to the delimiter, so the data ends at "line2".
  EXPECT_EQ((*parts)[1].data, "line1\r\n--not-the-end\r\nline2");

  auto quoted = post(form_body_text(b), "multipart/form-data; boundary=\"" + b + "\"");
  EXPECT_TRUE(read_multipart(quoted));

  auto small = post(form_body_text(b), "multipart/form-data; boundary=" + b);
  // "Hello" fits in 10 bytes, but the file part holds 5 + 2 + 13 + 2 + 5 = 27, so it is the second
  // part that trips the limit.
  auto over = read_multipart(small, MultipartLimits{.field_limit = 10, .total_limit = kRawBodyLimit});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, MultipartError::field_too_large);
  EXPECT_EQ(over.error().response().status, 413);

  // The field limit of 100 is out of the way here. The data of both parts adds up to only 5 + 27 =
  // 32 bytes, so exceeding 50 shows that the total counts more than part data.
  auto total = post(form_body_text(b), "multipart/form-data; boundary=" + b);
  EXPECT_EQ(read_multipart(total, MultipartLimits{.field_limit = 100, .total_limit = 50}).error().kind,
            MultipartError::total_too_large);

  // A multipart type without a boundary is a content type error like a wrong type. The malformed
  // rows lack, in turn, a delimiter, an end to the part and a Content-Disposition header.
  struct {
    std::string type, body;
    MultipartError::Kind kind;
  } bad[] = {
      {"text/plain", "x", MultipartError::content_type},
      {"multipart/form-data", "x", MultipartError::content_type},
      {"multipart/form-data; boundary=" + b, "no delimiter at all", MultipartError::malformed},
      {"multipart/form-data; boundary=" + b,
       "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated", MultipartError::malformed},
      {"multipart/form-data; boundary=" + b, "--" + b + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + b + "--",
       MultipartError::malformed},
  };
  for (auto& c : bad) {
    auto r = post(c.body, c.type);
    auto v = read_multipart(r);
    ASSERT_FALSE(v) << c.body;
    EXPECT_EQ(v.error().kind, c.kind) << c.body;
    EXPECT_EQ(v.error().response().status, c.kind == MultipartError::content_type ? 415 : 400) << c.body;
  }
}

// The one walk over a multipart body costs the body a small number of
// times, however many parts it holds and however it is cut into pieces.
TEST(Multipart, TheWalkIsLinearInTheBody) {
  // Each delimiter is followed by "x" and not by a line break, so the expected count of parts is 0
  // however many segments there are.
  std::string headless = "--b";  // segments without a head: passed over
  while (headless.size() < (1u << 20)) headless += "x\r\n--b";
  headless += "--\r\n";
  std::string tiny;  // 999 tiny parts, then a MiB of one part's bytes
  for (int i = 0; i < 999; ++i) tiny += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
  // Every carriage return could be the start of the line break before a delimiter, which makes
  // this run costly for a scanner that looks back or starts over.
  tiny += "--b\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" + std::string(1u << 20, '\r') + "\r\n--b--";
  // The body is held by reference so that the large strings are not copied per row; they must
  // outlive the table.
  struct Case {
    const char* what;
    const std::string& body;
    std::size_t piece;
    std::size_t parts;
    std::uint64_t data;
  } cases[] = {
      {"a MiB of headless segments", headless, 65536, 0, 0},
      {"the same a byte at a time", headless, 1, 0, 0},
      {"tiny parts and one of carriage returns", tiny, 65536, 1000, 999 + (1u << 20)},
      {"the same in pieces of 7", tiny, 7, 1000, 999 + (1u << 20)},
  };
  for (const auto& c : cases) {
    std::size_t parts = 0;
    std::uint64_t data = 0;
    MultipartScanner::Events ev;
    // The comma expression counts and then returns true, which lets the scan go on.
    ev.on_part = [&](std::string_view, std::uint64_t, std::uint64_t) { return ++parts, true; };
    ev.on_data = [&](std::string_view piece, std::uint64_t) { return data += piece.size(), true; };
    MultipartScanner scan("b", std::move(ev));
    // Pieces of 1 and 7 bytes cut delimiters and heads at many points, and the counts must match
    // those of the large pieces.
    for (std::size_t at = 0; at < c.body.size(); at += c.piece)
      ASSERT_TRUE(scan.feed(std::string_view(c.body).substr(at, c.piece))) << c.what;
    EXPECT_TRUE(scan.finish(false)) << c.what;
    EXPECT_EQ(parts, c.parts) << c.what;
    EXPECT_EQ(data, c.data) << c.what;
    // The bound grows with the body and not with its parts or pieces. Work that rose with the
    // square of the size would pass six times a MiB at once.
    EXPECT_LE(scan.work(), 6 * c.body.size()) << c.what;
  }
  // One part past the cap is refused.
  std::string over;
  // The loop includes kMaxParts itself, so it writes one part more than allowed: 1001 for the cap
  // of 1000 named in the message.
  for (std::size_t i = 0; i <= kMaxParts; ++i) over += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
  auto req = post(over + "--b--", "multipart/form-data; boundary=b");
  auto parsed = read_multipart(req);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, MultipartError::too_many_parts);
  EXPECT_EQ(parsed.error().response().status, 400);
  EXPECT_EQ(parsed.error().message, "multipart body has more than 1000 parts");
}

}  // namespace
