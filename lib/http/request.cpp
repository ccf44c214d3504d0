/*
 * Gives a request its header lookup, its split of the target into path and query, and its body
 * reading. content_length() and chunked() interpret the headers, and has_body() and read_all()
 * build on both, with chunked coding overriding a declared length. read_some() and read_all() draw
 * on the same source and share body_done_, so bytes are delivered once and read_all() after a
 * partial read returns only the rest. set_body_source() has to come before reading, or the body
 * counts as empty.
 */
#include "lib/http/request.hpp"

#include <algorithm>
#include <charconv>

#include "lib/text/text.hpp"

namespace qy::http {

// Folds only A-Z, independent of locale; bytes above 127 must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// The first matching field wins. The returned view points into fields_, so it must not be kept
// across add(), set() or remove().
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) out.emplace_back(v);
  return out;
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // Must run before name is moved from on the next line. All fields of that name go, and the new
  // one lands at the end.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

// Matches case exactly, unlike header lookup.
std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::query_pairs() const { return qy::text::parse_form(query); }

// Parses the query afresh on every call and returns a copy, since the parsed pairs die with the
// call. The first of duplicate names wins.
std::optional<std::string> Request::query_value(std::string_view name) const {
  for (auto& [n, v] : query_pairs())
    if (n == name) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> Request::content_length() const {
  auto v = headers.get("content-length");
  if (!v) return std::nullopt;
  auto s = qy::text::trim_ascii(*v);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole trimmed value must be digits that fit 64 bits: "12x", "-1", "12, 12" and an empty
  // value all yield nullopt, the same as a missing field.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

bool Request::chunked() const {
  // As the parser reads it: the last coding of the last field, empty list
  // elements skipped, is the whole token "chunked".
  auto all = headers.all("transfer-encoding");
  if (all.empty()) return false;
  std::string_view v = all.back();
  for (;;) {
    auto comma = v.rfind(',');
    auto last = qy::text::trim_ascii(comma == std::string_view::npos ? v : v.substr(comma + 1));
    if (!last.empty() || comma == std::string_view::npos) return iequals(last, "chunked");
    // Steps left past an empty element: "gzip, chunked," first gives an empty last item, then
    // "chunked". A value of only commas ends as an empty string and gives false.
    v = v.substr(0, comma);
  }
}

bool Request::peer_gone() const {
  // A request never linked to a connection has no peer to lose; once linked, an expired link
  // counts as gone.
  if (!linked_) return false;
  auto link = peer_.lock();
  return !link || link->gone();
}

bool Request::has_body() const {
  // Chunked coding declares no size up front, so this is true even if the body turns out empty.
  if (chunked()) return true;
  auto n = content_length();
  return n && *n > 0;
}

std::expected<std::size_t, std::string> Request::read_some(char* buf, std::size_t n) {
  // A zero-sized read must stop here without touching the source, because its result of 0 would be
  // mistaken for the end of the body below.
  if (body_done_ || !body_ || n == 0) {
    if (!body_) body_done_ = true;
    return 0;
  }
  auto r = body_->read_some(buf, n);
  if (r && *r == 0) body_done_ = true;
  return r;
}

std::expected<std::string, BodyError> Request::read_all(std::uint64_t limit) {
  std::string out;
  if (auto n = content_length(); n && !chunked()) {
    // Refuses on the declared length before reading a byte. A body of exactly limit bytes is
    // accepted.
    if (*n > limit) return std::unexpected(BodyError{BodyError::too_large, *n, "payload too large"});
  }
  if (!body_done_ && body_)
    if (auto whole = body_->take_all()) {
      body_done_ = true;
      // The size is checked again because a chunked or undeclared body skipped the test above.
      if (whole->size() > limit)
        return std::unexpected(BodyError{BodyError::too_large, std::nullopt, "payload too large", whole->size()});
      return std::move(*whole);
    }
  // The earlier check keeps this reservation within limit.
  if (auto n = content_length(); n && !chunked()) out.reserve(static_cast<std::size_t>(*n));
  char buf[16384];
  for (;;) {
    auto r = read_some(buf, sizeof buf);
    if (!r) return std::unexpected(BodyError{BodyError::io, std::nullopt, r.error()});
    if (*r == 0) break;
    // Tested before appending, so out never exceeds limit. With limit 17000, reads of 16384 and
    // 3616 bytes fail and report 20000 received.
    if (out.size() + *r > limit)
      return std::unexpected(BodyError{BodyError::too_large, std::nullopt, "payload too large", out.size() + *r});
    out.append(buf, *r);
  }
  return out;
}

void Request::set_body_source(std::shared_ptr<BodySource> src) {
  body_ = std::move(src);
  // Makes reading possible again after an earlier source has ended.
  body_done_ = false;
}

namespace {
class StringSource : public BodySource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  std::expected<std::size_t, std::string> read_some(char* buf, std::size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap; at the end k is 0, which
    // read_some() takes as the end of the body.
    std::size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};
}  // namespace

Request Request::with_body(std::string method, std::string target, std::string body, Headers headers) {
  Request r;
  r.method = std::move(method);
  r.set_target(std::move(target));
  r.headers = std::move(headers);
  // The length must be taken before body is moved into the source. Caller-supplied framing headers
  // are left as they are.
  if (!r.headers.has("content-length") && !r.headers.has("transfer-encoding"))
    r.headers.add("Content-Length", std::to_string(body.size()));
  r.set_body_source(std::make_shared<StringSource>(std::move(body)));
  return r;
}

void Request::set_target(std::string t) {
  target = std::move(t);
  std::string_view v = target;
  // Absolute form: keep the path and query only, so that what the router
  // and guards see is the same as for the origin form.
  if (auto s = v.find("://"); s != std::string_view::npos && v.front() != '/') {
    auto slash = v.find('/', s + 3);
    auto q = v.find('?', s + 3);
    if (slash == std::string_view::npos || (q != std::string_view::npos && q < slash)) {
      v = q == std::string_view::npos ? std::string_view("/") : v.substr(q);
      if (v.front() == '?') {
        path.assign(1, '/');
        query.assign(v.data() + 1, v.size() - 1);
        return;
      }
    } else {
      v = v.substr(slash);
    }
  }
  // Splits at the first question mark only, so "/a?b?c" gives path "/a" and query "b?c".
  auto q = v.find('?');
  if (q == std::string_view::npos) {
    path.assign(v.data(), v.size());
    query.clear();
  } else {
    path.assign(v.data(), q);
    query.assign(v.data() + q + 1, v.size() - q - 1);
  }
  // A fragment never belongs to the target; drop one sent anyway.
  if (auto h = path.find('#'); h != std::string::npos) path.resize(h);
}

}  // namespace qy::http
