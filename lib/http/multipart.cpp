#include "lib/http/multipart.hpp"

#include <algorithm>

#include "lib/text/text.hpp"

namespace qy::http {

namespace {

constexpr std::size_t kMaxPartHead = 16 * 1024;

using qy::text::ascii_lower;

// Value of a parameter (name=value or name="value") in a header value.
std::optional<std::string> header_param(std::string_view v, std::string_view name) {
  std::size_t pos = v.find(';');
  while (pos != std::string_view::npos && pos < v.size()) {
    ++pos;
    while (pos < v.size() && (v[pos] == ' ' || v[pos] == '\t')) ++pos;
    auto eq = v.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = qy::text::trim_ascii(v.substr(pos, eq - pos));
    std::size_t i = eq + 1;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i++];
      }
      if (i < v.size()) ++i;
      pos = v.find(';', i);
    } else {
      auto semi = v.find(';', i);
      value = std::string(qy::text::trim_ascii(v.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i)));
      pos = semi;
    }
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

MultipartError err(MultipartError::Kind k, std::string m) { return MultipartError{k, std::move(m)}; }

}  // namespace

Response MultipartError::response() const {
  int status = (kind == field_too_large || kind == total_too_large) ? 413 : kind == content_type ? 415 : 400;
  return Response::text(status, message);
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (ascii_lower(qy::text::trim_ascii(content_type.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  auto b = header_param(content_type, "boundary");
  if (!b || b->empty() || b->size() > 200) return std::nullopt;
  return b;
}

std::expected<void, MultipartError> parse_multipart(Request& req, const MultipartCallbacks& cb,
                                                    const MultipartLimits& limits) {
  auto ct = req.header("content-type");
  auto boundary = ct ? multipart_boundary(*ct) : std::nullopt;
  if (!boundary) return std::unexpected(err(MultipartError::content_type,
                                              "Content type error: send Content-Type: multipart/form-data with a boundary"));
  if (auto n = req.content_length(); n && !req.chunked() && *n > limits.total_limit)
    return std::unexpected(err(MultipartError::total_too_large, "Payload reached size limit."));

  const std::string delim = "\r\n--" + *boundary;
  std::string buf = "\r\n";  // so that a leading delimiter looks like an inner one
  std::uint64_t total = 0;
  bool eof = false;
  char chunk[65536];

  auto fill = [&]() -> std::expected<bool, MultipartError> {
    if (eof) return false;
    auto r = req.read_some(chunk, sizeof chunk);
    if (!r) return std::unexpected(err(MultipartError::io, r.error()));
    if (*r == 0) {
      eof = true;
      return false;
    }
    total += *r;
    if (total > limits.total_limit)
      return std::unexpected(err(MultipartError::total_too_large, "Payload reached size limit."));
    buf.append(chunk, *r);
    return true;
  };

  // Preamble: skip to the first delimiter.
  for (;;) {
    auto at = buf.find(delim);
    if (at != std::string::npos) {
      buf.erase(0, at + delim.size());
      break;
    }
    if (buf.size() > delim.size()) buf.erase(0, buf.size() - delim.size());
    auto f = fill();
    if (!f) return std::unexpected(f.error());
    if (!*f) return std::unexpected(err(MultipartError::malformed, "multipart body has no boundary"));
  }

  for (;;) {
    // After a delimiter: "--" ends the body, otherwise line end and a part.
    while (buf.size() < 2) {
      auto f = fill();
      if (!f) return std::unexpected(f.error());
      if (!*f) return std::unexpected(err(MultipartError::malformed, "multipart body ended early"));
    }
    if (buf.compare(0, 2, "--") == 0) return {};
    std::size_t head_end;
    for (;;) {
      head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) break;
      if (buf.size() > kMaxPartHead) return std::unexpected(err(MultipartError::malformed, "multipart part head too large"));
      auto f = fill();
      if (!f) return std::unexpected(f.error());
      if (!*f) return std::unexpected(err(MultipartError::malformed, "multipart body ended early"));
    }
    // The delimiter line may carry transport padding before its CRLF.
    auto first_crlf = buf.find("\r\n");
    auto pad = qy::text::trim_ascii(std::string_view(buf).substr(0, first_crlf));
    if (!pad.empty()) return std::unexpected(err(MultipartError::malformed, "bad multipart delimiter line"));

    PartHead head;
    std::string_view lines = std::string_view(buf).substr(first_crlf + 2, head_end + 2 - (first_crlf + 2));
    while (!lines.empty()) {
      auto nl = lines.find("\r\n");
      auto line = lines.substr(0, nl);
      lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 2);
      if (line.empty()) continue;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected(err(MultipartError::malformed, "bad multipart part header"));
      head.headers.add(std::string(qy::text::trim_ascii(line.substr(0, colon))),
                       std::string(qy::text::trim_ascii(line.substr(colon + 1))));
    }
    auto cd = head.headers.get("content-disposition");
    if (!cd || ascii_lower(qy::text::trim_ascii(cd->substr(0, cd->find(';')))) != "form-data")
      return std::unexpected(err(MultipartError::malformed, "multipart part without form-data disposition"));
    auto name = header_param(*cd, "name");
    if (!name) return std::unexpected(err(MultipartError::malformed, "multipart part without a name"));
    head.name = std::move(*name);
    head.filename = header_param(*cd, "filename");
    if (auto t = head.headers.get("content-type")) head.content_type = std::string(*t);
    buf.erase(0, head_end + 4);
    if (cb.on_part && !cb.on_part(head)) return std::unexpected(err(MultipartError::stopped, "multipart parse stopped"));

    std::uint64_t field = 0;
    auto emit = [&](std::size_t n) -> std::expected<void, MultipartError> {
      if (n == 0) return {};
      field += n;
      if (field > limits.field_limit)
        return std::unexpected(err(MultipartError::field_too_large, "field \"" + head.name + "\" is larger than allowed (limit: " +
                                                                         std::to_string(limits.field_limit) + " bytes)"));
      if (cb.on_data && !cb.on_data(std::string_view(buf.data(), n)))
        return std::unexpected(err(MultipartError::stopped, "multipart parse stopped"));
      buf.erase(0, n);
      return {};
    };
    for (;;) {
      auto at = buf.find(delim);
      if (at != std::string::npos) {
        if (auto e = emit(at); !e) return std::unexpected(e.error());
        buf.erase(0, delim.size());
        break;
      }
      if (buf.size() >= delim.size())
        if (auto e = emit(buf.size() - delim.size() + 1); !e) return std::unexpected(e.error());
      auto f = fill();
      if (!f) return std::unexpected(f.error());
      if (!*f) return std::unexpected(err(MultipartError::malformed, "multipart body ended early"));
    }
    if (cb.on_end && !cb.on_end()) return std::unexpected(err(MultipartError::stopped, "multipart parse stopped"));
  }
}

std::expected<std::vector<FormPart>, MultipartError> read_multipart(Request& req, const MultipartLimits& limits) {
  std::vector<FormPart> parts;
  MultipartCallbacks cb;
  cb.on_part = [&](const PartHead& h) {
    parts.push_back(FormPart{h, {}});
    return true;
  };
  cb.on_data = [&](std::string_view d) {
    parts.back().data.append(d);
    return true;
  };
  auto r = parse_multipart(req, cb, limits);
  if (!r) return std::unexpected(r.error());
  return parts;
}

}  // namespace qy::http
