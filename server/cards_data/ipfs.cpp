#include "server/cards_data/ipfs_card.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "lib/http/outbound.hpp"
#include "lib/multiformats/dag_pb.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_get.hpp"

namespace quillory::plugins::ipfs {

namespace {

using cards::attr_js;
using cards::card_escape;
using cards::script_js;
using plugin::PluginOutput;
using plugin::PluginResult;

constexpr std::string_view kDescription =
    "IPFS — fetch a CID into the internal node (store, then kubo, then gateways), or list what it holds";

std::atomic<std::size_t> g_running{0};

// The words of a text: maximal runs of characters that are not Unicode
// white space.
template <typename F>
void each_word(std::string_view text, F&& f) {
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t cp = qy::text::next_code_point(text, pos);
    bool space = qy::text::is_unicode_space(cp);
    if (space && start != std::string_view::npos) {
      if (!f(text.substr(start, at - start))) return;
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) f(text.substr(start));
}

std::optional<std::string_view> first_word(std::string_view text) {
  std::optional<std::string_view> w;
  each_word(text, [&](std::string_view word) {
    w = word;
    return false;
  });
  return w;
}

bool is_cid(std::string_view word) { return qy::mf::is_cid_text(word); }

// Unicode white space cut from both ends.
std::string trim_unicode(std::string_view s) {
  std::size_t first = std::string_view::npos, last = 0, pos = 0;
  while (pos < s.size()) {
    std::size_t at = pos;
    char32_t cp = qy::text::next_code_point(s, pos);
    if (!qy::text::is_unicode_space(cp)) {
      if (first == std::string_view::npos) first = at;
      last = pos;
    }
  }
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, last - first));
}

std::string late_text(std::string_view cid, std::chrono::milliseconds deadline) {
  return fmt::format(
      "no answer for {} within the card's {} s; the fetch goes on in the background and keeps what it finds in the "
      "local store, so a later try may answer at once",
      cid, (deadline.count() + 999) / 1000);
}

std::vector<std::string> path_segments(const plugin::PluginInput& in) {
  std::vector<std::string> out;
  auto p = cards::param(in, "path");
  if (!p) return out;
  std::string_view rest = *p;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty()) out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

PluginOutput stat_answer(const std::string& cid, const ipfs_get::Bytes& bytes, ipfs_get::Source source) {
  Kind k = kind_of(bytes);
  PluginOutput out{{"cid", cid},
                   {"bytes", std::to_string(bytes.size())},
                   {"source", std::string(ipfs_get::label(source))},
                   {"kind", k.name}};
  if (k.extra) out[k.extra->first] = k.extra->second;
  return out;
}

}  // namespace

bool is_ipfs(std::string_view text) {
  if (text.find("[[ipfs]]") != std::string_view::npos) return true;
  auto w = first_word(text);
  return w && is_cid(*w);
}

std::optional<std::string> first_cid(std::string_view text) {
  std::optional<std::string> found;
  each_word(text, [&](std::string_view word) {
    if (!is_cid(word)) return true;
    found = std::string(word);
    return false;
  });
  return found;
}

Kind kind_of(qy::mf::ByteSpan bytes) {
  Kind k{"block", std::nullopt, {}, {}};
  auto node = qy::mf::decode_dag_pb(bytes);
  if (!node || !node->data) return k;
  auto fs = qy::mf::decode_unixfs(*node->data);
  if (!fs) return k;
  auto links = [&] {
    for (const auto& l : node->links) {
      k.link_names.push_back(l.name.value_or(""));
      k.link_cids.push_back(l.hash ? l.hash->to_string() : "");
    }
    return std::to_string(node->links.size());
  };
  switch (fs->type) {
    case qy::mf::UnixfsType::raw:
    case qy::mf::UnixfsType::file:
      k.name = "file";
      k.extra = {"file_bytes", std::to_string(fs->filesize.value_or(0))};
      break;
    case qy::mf::UnixfsType::directory:
      k.name = "directory";
      k.extra = {"entries", links()};
      break;
    case qy::mf::UnixfsType::hamt_shard:
      k.name = "hamt-shard";
      k.extra = {"shards", links()};
      break;
    case qy::mf::UnixfsType::symlink: k.name = "symlink"; break;
    default: break;
  }
  return k;
}

std::string render_ipfs_tile_html(std::string_view paste_id, std::string_view base_path, std::string_view text) {
  auto cid = first_cid(text);
  std::string status = !cid                          ? "no CID named in this paste"
                       : quillory::ipfs::has_block(*cid) ? "in the local store"
                                                         : "not in the local store yet \u2014 fetch caches it";
  const std::string id = card_escape(paste_id), base = card_escape(base_path);
  const std::string shown = cid ? card_escape(*cid) : "";
  std::string open;
  if (cid) open = fmt::format("<a href=\"{}/ipfs/{}\" style=\"color:#0ff\">open /ipfs/{}</a>", base, shown, shown);
  // Inline handlers take their literals in the attribute's own escape.
  const std::string hid = attr_js(paste_id), hcid = cid ? attr_js(*cid) : "";
  auto button = [&](std::string_view label, std::string_view action, std::string_view bg, std::string_view fg) {
    return fmt::format(
        "<button class=\"ipfs-btn\" onclick=\"runIpfs('{}','{}','{}')\" style=\"background:{};color:{};border:none;"
        "padding:6px 12px;border-radius:4px;cursor:pointer\">{}</button>",
        hid, action, hcid, bg, fg, label);
  };
  return fmt::format(
      "<div class=\"ipfs-tile\" style=\"background:#1a1a2e;border:1px solid #00c8c8;border-radius:8px;padding:12px;"
      "margin:10px 0;font-family:monospace\">\n"
      "<h3 style=\"color:#00c8c8;margin:0 0 8px\">\U0001F310 IPFS</h3>\n"
      "<div style=\"color:#eee;font-size:13px;margin-bottom:8px\">CID <code>{cid}</code> \u2014 {status} {open}</div>\n"
      "<div style=\"display:flex;flex-wrap:wrap;gap:6px\">{stat}{fetch}{links}</div>\n"
      "<pre id=\"ipfs-output-{id}\" style=\"display:none;background:#0d0d1a;color:#eee;padding:8px;margin-top:8px;"
      "max-height:300px;overflow:auto;font-size:12px;white-space:pre-wrap\"></pre>\n"
      "<script>\n"
      "window.runIpfs = function (id, action, cid) {{\n"
      "  var out = document.getElementById('ipfs-output-' + id);\n"
      "  if (!out) return;\n"
      "  out.style.display = 'block';\n"
      "  out.textContent = '\u23F3 Running...';\n"
      "  var body = {{action: action}};\n"
      "  if (cid) body.cid = cid;\n"
      "  fetch({base_js} + '/plugin/ipfs/' + encodeURIComponent(id), {{method: 'POST',\n"
      "    headers: {{'Content-Type': 'application/json'}}, body: JSON.stringify(body)}})\n"
      "    .then(function (r) {{ return r.json(); }})\n"
      "    .then(function (j) {{\n"
      "      var lines = Object.keys(j).map(function (k) {{ return k + ': ' + j[k]; }});\n"
      "      out.textContent = lines.length ? lines.join('\\n') : 'done';\n"
      "    }})\n"
      "    .catch(function (e) {{ out.textContent = '\u274C ' + e; }});\n"
      "}};\n"
      "</script>\n"
      "</div>",
      fmt::arg("cid", shown), fmt::arg("status", status), fmt::arg("open", open),
      fmt::arg("stat", button("\u2139\uFE0F Stat", "stat", "#00c8c8", "#000")),
      fmt::arg("fetch", button("\u2B07 Fetch", "fetch", "#00aaff", "#fff")),
      fmt::arg("links", button("\U0001F517 Links", "links", "#9933ff", "#fff")), fmt::arg("id", id),
      fmt::arg("base_js", script_js(base_path)));
}

ThreadRun run_on_thread(std::function<void()> body, Clock::time_point deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool panicked = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread t;
  try {
    ++g_running;
    t = std::thread([shared, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), "ipfs-yeb");
      bool failed = false;
      try {
        body();
      } catch (...) {
        failed = true;
      }
      {
        std::lock_guard lock(shared->mu);
        shared->finished = true;
        shared->panicked = failed;
      }
      shared->cv.notify_all();
      --g_running;
    });
  } catch (const std::system_error& e) {
    --g_running;
    return {ThreadRun::no_thread, e.what()};
  }
  bool finished;
  bool panicked;
  {
    // This thread only waits on outside services now.
    qy::http::OutboundWait outside(qy::http::OnFull::wait_here);
    std::unique_lock lock(shared->mu);
    finished = shared->cv.wait_until(lock, deadline, [&] { return shared->finished; });
    panicked = shared->panicked;
  }
  if (!finished) {
    t.detach();  // it owns what it uses and finishes on its own
    return {ThreadRun::late, ""};
  }
  t.join();
  return {panicked ? ThreadRun::panicked : ThreadRun::done, ""};
}

std::size_t running_threads() { return g_running.load(); }

PluginResult stat(const std::string& cid, Clock::time_point deadline) {
  auto got = on_runtime<ipfs_get::Block>([cid] { return ipfs_get::block(cid); }, late_text(cid, kActionDeadline),
                                         deadline);
  if (!got) return std::unexpected(got.error());
  return stat_answer(cid, got->bytes, got->source);
}

std::string_view IpfsPlugin::description() const { return kDescription; }

namespace {

// The CID an action works on (the "cid" parameter, else the card text's
// first word when it is one, else the paste id) and the action.
struct Asked {
  std::string text, cid, action;
};
Asked asked(const plugin::PluginInput& input) {
  Asked a;
  a.text = cards::card_text_of(input.content);
  if (auto p = cards::param(input, "cid"); p && !trim_unicode(*p).empty()) {
    a.cid = trim_unicode(*p);
  } else if (auto w = first_word(a.text); w && is_cid(*w)) {
    a.cid = std::string(*w);
  } else {
    a.cid = input.id;
  }
  a.action = input.params.empty() ? "stat" : cards::param_or(input, "action", "stat");
  return a;
}

std::string unknown_action(std::string_view action) {
  return fmt::format("unknown action '{}'; ipfs answers detect, stat, fetch, links, cat", action);
}

}  // namespace

std::optional<std::string> IpfsPlugin::input_problem(const plugin::PluginInput& input) const {
  const Asked a = asked(input);
  if (a.action == "detect") return std::nullopt;
  if (a.action != "stat" && a.action != "fetch" && a.action != "links" && a.action != "cat")
    return unknown_action(a.action);
  // The fetch chain's own test of the text, so nothing it would take is refused.
  if (!qy::mf::parse_cid(a.cid)) return std::string("not a CID");
  return std::nullopt;
}

PluginResult IpfsPlugin::execute(const plugin::PluginInput& input) {
  const auto deadline = Clock::now() + deadline_;
  const Asked a = asked(input);
  const std::string& text = a.text;
  const std::string& cid = a.cid;
  const std::string& action = a.action;
  const std::string late_cid = late_text(cid, deadline_);

  if (action == "detect") {
    PluginOutput out{{"cid", cid}, {"valid", is_cid(cid) ? "true" : "false"}};
    if (is_cid(cid)) {
      out["in_store"] = quillory::ipfs::has_block(cid) ? "true" : "false";
      out["tile_html"] = render_ipfs_tile_html(input.id, cards::base_path_of(input), text);
    }
    return out;
  }
  if (action == "stat") {
    auto got = on_runtime<ipfs_get::Block>([cid] { return ipfs_get::block(cid); }, late_cid, deadline);
    if (!got) return std::unexpected(got.error());
    return stat_answer(cid, got->bytes, got->source);
  }
  if (action == "fetch") {
    struct Fetched {
      std::size_t bytes;
      ipfs_get::Source source;
      std::size_t links;
    };
    auto first = on_runtime<Fetched>(
        [cid]() -> Result<Fetched> {
          auto b = ipfs_get::block(cid);
          if (!b) return std::unexpected(b.error());
          Kind k = kind_of(b->bytes);
          return Fetched{b->bytes.size(), b->source, k.link_cids.size()};
        },
        late_cid, deadline);
    if (!first) return std::unexpected(first.error());
    auto again = on_runtime<ipfs_get::Block>([cid] { return ipfs_get::block(cid); }, late_cid, deadline);
    if (!again) return std::unexpected(again.error());
    PluginOutput out = stat_answer(cid, again->bytes, again->source);
    out["fetched"] = "true";
    out["cached_from"] = std::string(ipfs_get::label(first->source));
    out["block_bytes"] = std::to_string(first->bytes);
    out["entries"] = std::to_string(first->links);
    return out;
  }
  if (action == "links") {
    auto got = on_runtime<Kind>(
        [cid]() -> Result<Kind> {
          auto r = ipfs_get::resolve_path(cid, {});
          if (!r) return std::unexpected(r.error());
          return kind_of(r->second);
        },
        late_cid, deadline);
    if (!got) return std::unexpected(got.error());
    PluginOutput out{{"cid", cid}, {"count", std::to_string(got->link_cids.size())}};
    for (std::size_t i = 0; i < got->link_cids.size(); ++i)
      out[fmt::format("entry{}", i)] = got->link_names[i] + "\t" + got->link_cids[i];
    return out;
  }
  if (action == "cat") {
    auto segments = path_segments(input);
    auto got = on_runtime<std::pair<ipfs_get::Bytes, ipfs_get::Source>>(
        [cid, segments]() -> Result<std::pair<ipfs_get::Bytes, ipfs_get::Source>> {
          std::string target = cid;
          if (!segments.empty()) {
            auto r = ipfs_get::resolve_path(cid, segments);
            if (!r) return std::unexpected(r.error());
            target = r->first;
          }
          return ipfs_get::file_bytes(target);
        },
        late_cid, deadline);
    if (!got) return std::unexpected(got.error());
    const auto& bytes = got->first;
    std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    PluginOutput out{{"cid", cid},
                     {"source", std::string(ipfs_get::label(got->second))},
                     {"bytes", std::to_string(bytes.size())},
                     {"text", qy::text::utf8_lossy(all.substr(0, kCatText))}};
    if (bytes.size() > kCatText) out["truncated_at"] = std::to_string(kCatText);
    return out;
  }
  return std::unexpected(unknown_action(action));
}

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<IpfsPlugin>(); }

}  // namespace quillory::plugins::ipfs
