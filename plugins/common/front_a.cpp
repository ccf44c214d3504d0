/*
 * Moves text across the C boundary for the init and invoke templates of the header, and reads
 * size-limited files and depth-limited JSON. Arguments enter through read_text; a result becomes
 * text in answer_text and leaves as a malloc'd copy from hand_out, which free_answer releases with
 * the matching free.
 */
#include "plugins/common/front_a.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/fs/fs.hpp"
#include "lib/json/reader.hpp"
#include "lib/text/text.hpp"

namespace qy::plugin::front_a {

std::string read_text(const char* s) { return s ? qy::text::utf8_lossy(s) : std::string(); }

Json error(std::string_view message) {
  Json e = Json::object();
  e["error"] = std::string(message);
  e["ok"] = false;
  return e;
}

std::string answer_text(const Json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.find('\0') != std::string::npos) return std::string(kNulAnswer);
  return text;
}

char* hand_out(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void free_answer(char* s) { std::free(s); }

void stderr_line(std::string_view head, std::string_view tail) noexcept {
  // iov_base is not const even for output; writev only reads through it.
  iovec parts[3] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(tail.data()), tail.size()},
                    {const_cast<char*>("\n"), 1}};
  (void)!::writev(2, parts, 3);
}

std::expected<Json, std::string> parse_json(std::string_view text) {
  qy::json::Reader r(text, kMaxDepth);
  Json v;
  if (!r.read_value(v) || !r.finish()) return std::unexpected(r.error());
  return v;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  return qy::fs::read_file(path, kMaxFileBytes);
}

}  // namespace qy::plugin::front_a
