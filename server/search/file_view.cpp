/*
 * Decides how a file reaches the browser: as text for a page, as a notice that it is too large, or
 * as a download. read_for_view() reads within the core::bounds().file_view limit and reports the
 * outcome as a ViewRead; raw_file() hands the file to serve_file() as an attachment. Nothing is
 * shared between calls.
 */
#include "server/search/file_view.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "lib/http/static_files.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/core/bounds.hpp"

namespace quillory::file_view {

bool wants_raw(const qy::http::Request& req) { return req.query_value("raw").value_or("") == "1"; }

qy::http::Response raw_file(const std::string& path, const qy::http::Request& req, std::string_view name) {
  qy::http::FileOptions opts;
  opts.content_type = "application/octet-stream";
  opts.content_disposition = qy::http::disposition("attachment", name);
  auto r = qy::http::serve_file(path, req, opts);
  if (r.status == 404) {
    r.body = "File not found";
    return r;
  }
  // Stops the browser from guessing a type of its own for the bytes and showing them as a page.
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}

ViewRead read_for_view(const std::string& path) {
  ViewRead out;
  auto failed = [&](int e) {
    out.error = qy::text::os_error_text(e);
    return out;
  };
  const std::uint64_t limit = core::bounds().file_view;
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, to be refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // st starts zeroed, so a failed fstat also ends up as EINVAL.
    const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return failed(e);
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return {ViewRead::Kind::too_large, {}, static_cast<std::uint64_t>(st.st_size), {}};
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return failed(e);
    }
    if (n == 0) break;
    // Checked before appending, so text never holds more than limit bytes.
    if (text.size() + static_cast<std::size_t>(n) > limit) {  // grew while read
      struct stat now {};
      const std::uint64_t size = ::fstat(fd, &now) == 0 ? static_cast<std::uint64_t>(now.st_size) : text.size() + n;
      ::close(fd);
      return {ViewRead::Kind::too_large, {}, size, {}};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Tested over the whole text, since a character may be split between two reads.
  if (!qy::text::is_valid_utf8(text)) return {ViewRead::Kind::not_text, {}, 0, "stream did not contain valid UTF-8"};
  return {ViewRead::Kind::text, std::move(text), 0, {}};
}

std::string too_large_html(std::uint64_t size, std::string_view raw_url) {
  return fmt::format("<p class=\"too-large\">file too large to show ({} bytes)</p>\n<p><a href=\"{}\">⬇️ Download the raw file</a></p>\n",
                     size, qy::text::html_escape(raw_url));
}

}  // namespace quillory::file_view
