// GET /plugin/{name}/{id}: one paste card of a fragment-catalogue plug-in.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "server/core/client_gone.hpp"
#include "server/core/paste_work.hpp"
#include "server/core/settings.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"
#include "server/tiles/plugin_fragment.hpp"
#include "server/tiles/tile_routes.hpp"

namespace quillory::handlers {

namespace {

// The content (cut from the file in its own storage) and a card's cut of
// it, per byte of the file.
constexpr std::uint64_t kCardWorkPerByte = 2;

// Whether any marker occurs in the file, read a MiB at a time (pieces
// overlap by the longest marker, so none is missed at a seam). The content
// the card tests is part of the file: no marker here, none there. Unreadable
// files answer true, and the read that follows decides.
bool file_holds_any(const std::string& path, const std::vector<std::string>& markers,
                    const std::function<bool()>& gone) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::size_t longest = 0;
  for (const auto& m : markers) longest = std::max(longest, m.size());
  std::string buf;
  std::size_t kept = 0;
  bool found = false;
  for (;;) {
    if (gone && gone()) break;
    buf.resize(kept + (1u << 20));
    const ssize_t n = ::read(fd, buf.data() + kept, buf.size() - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      found = true;
      break;
    }
    if (n == 0) break;
    buf.resize(kept + static_cast<std::size_t>(n));
    for (const auto& m : markers)
      if (buf.find(m) != std::string::npos) found = true;
    if (found) break;
    kept = std::min(buf.size(), longest > 0 ? longest - 1 : 0);
    buf.erase(0, buf.size() - kept);
  }
  ::close(fd);
  return found;
}

}  // namespace

qy::http::Response render_plugin_fragment(const qy::http::Request& req, std::string_view name,
                                          std::string_view id) {
  using nlohmann::json;
  auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  std::string base = core::base_path();
  const auto& ported = plugin_fragment::catalog();
  if (std::find(ported.begin(), ported.end(), name) == ported.end())
    return qy::http::Response::json(
        404, dump(json{{"error", "plugin '" + std::string(name) + "' is not ported to the fragment route"},
                       {"ported", ported}}));
  auto not_asked = [&] {
    return qy::http::Response::json(
        404, dump(json{{"error", "this paste does not ask for that card"},
                       {"hint", "the card is content-triggered: its marker has to be in the paste"},
                       {"paste", std::string(id)},
                       {"plugin", std::string(name)}}));
  };
  std::string paste = std::string(id);
  auto card_answer = [&](std::string_view text) {
    auto card = plugin_fragment::card(name, paste, base, text);
    if (!card) return not_asked();
    auto res = qy::http::Response::html(200, std::move(*card));
    res.header("cache-control", "no-store");
    return res;
  };
  // The id names a spool file only once it passes the paste id rule; any
  // other id reads as a missing paste.
  // The card gets the id of the paste it was read from, never the text of
  // the request: an alias or CID names that paste, anything else is the id.
  std::string text;
  if (model::valid_paste_id(id)) {
    paste = resolve_cid_alias(spool_dir(), id);
    // A kind without a card, or whose markers the file lacks, answers
    // without the paste being read.
    const auto file = paste_file_of(paste);
    const auto& markers = plugin_fragment::markers_of(name);
    if (!plugin_fragment::has_card(name) ||
        (file && !markers.empty() && !file_holds_any(file->path, markers, [&req] { return req.peer_gone(); })))
      return req.peer_gone() ? core::client_gone() : not_asked();
    auto work = core::take_paste_work(req, kCardWorkPerByte * (file ? file->size : 0));
    if (!work) return std::move(work.error());
    if (auto content = read_paste_content_by_id(paste)) text = std::move(*content);
    if (req.peer_gone()) return core::client_gone();
    return card_answer(text);
  }
  return card_answer(text);
}

}  // namespace quillory::handlers
