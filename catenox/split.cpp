/*
 * Cuts a text into hash-chained chunks, draws a symbol for each on request, and logs one event
 * about the whole run. A SplitPlan carries everything between the steps: plan fills in the chunks
 * and fit problems, draw adds symbols, versions and late problems, and finish turns the plan as it
 * then stands into the event. Drawing after finish would therefore leave versions and problems out
 * of the log.
 */
#include "catenox/split.hpp"

#include <algorithm>

#include "lib/text/text.hpp"

namespace catenox {

// Out-of-range sizes are moved to the nearest limit, not refused: 5 becomes 32 and 5000 becomes
// 2000.
std::uint64_t settle_chunk_size(const std::optional<std::uint64_t>& requested) {
  if (!requested) return kDefaultChunkSize;
  return std::clamp(*requested, kMinChunkSize, kMaxChunkSize);
}

int settle_level(const std::optional<std::string>& ecc) {
  const std::string e = qy::text::ascii_lower(ecc ? *ecc : "M");
  if (e == "l") return 0;
  if (e == "q") return 2;
  if (e == "h") return 3;
  return 1;
}

namespace {

// Chunk 2 of 3 is titled "notes 2/3" under the label "notes", and "part 2/3" without a label.
std::string title_of(const SplitOut& out, const ChunkOut& c) {
  const std::string pos = std::to_string(c.index) + "/" + std::to_string(c.total);
  return out.label.empty() ? "part " + pos : out.label + " " + pos;
}

std::string caption_of(const ChunkOut& c) {
  return c.hash.substr(0, 12) + " \u00b7 " + std::to_string(c.bytes) + " B";
}

std::string join(const std::vector<std::string>& parts) { return qy::text::join(parts, "; "); }

}  // namespace

SplitPlan plan(const SplitReq& req) {
  SplitPlan p;
  // Taken before any work, so the event's duration covers cutting and drawing. The steady clock
  // keeps it right when the wall clock is changed.
  p.started = std::chrono::steady_clock::now();
  p.level = settle_level(req.ecc);
  p.render = req.qr.value_or(true);
  const auto& level = qr::kLevels[static_cast<std::size_t>(p.level)];
  SplitOut& out = p.out;
  out.chunk_size = settle_chunk_size(req.chunk_size);
  out.label = req.label.value_or("");
  out.ecc = std::string(level.name);
  out.capacity = level.capacity;
  chain::Split s = chain::split(req.text, out.chunk_size, out.label);
  out.bytes = s.bytes;
  out.chars = s.chars;
  out.root = std::move(s.root);
  out.chunks.reserve(s.chunks.size());
  for (chain::Chunk& c : s.chunks) {
    ChunkOut o;
    o.index = c.index;
    o.total = c.total;
    o.bytes = c.bytes;
    o.prev = std::move(c.prev);
    o.hash = std::move(c.hash);
    o.text = std::move(c.text);
    // Without symbols a chunk has nothing to fit into, so its size is then no problem.
    if (p.render) {
      if (auto e = qr::fit_error(o.text, p.level)) {
        // The message is copied into the problem line before the next line moves it into the
        // chunk; the order matters.
        out.problems.push_back("chunk " + std::to_string(o.index) + ": " + *e);
        o.error = std::move(*e);
      }
    }
    out.chunks.push_back(std::move(o));
  }
  out.ok = out.problems.empty();
  return p;
}

void draw(SplitPlan& p, std::size_t k) {
  ChunkOut& c = p.out.chunks[k];
  // The check for an existing symbol makes a second call for the same k harmless: its version is
  // not recorded twice.
  if (!p.render || c.error || c.qr) return;
  auto q = qr::render(c.text, p.level, title_of(p.out, c), caption_of(c));
  if (q) {
    p.versions.push_back(static_cast<std::uint8_t>(q->version));
    c.qr = std::move(*q);
  } else {
    p.out.problems.push_back("chunk " + std::to_string(c.index) + ": " + q.error());
    c.error = q.error();
    p.out.ok = false;
  }
}

Stamp stamp_now() { return stamp_at(std::chrono::system_clock::now()); }

Stamp stamp_at(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  Stamp s;
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  // A clock before 1970 gives 0; a plain cast to unsigned would wrap to a huge number.
  s.ts = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  s.at = s.ts / 1000;
  s.day = qy::text::civil_date(static_cast<std::int64_t>(s.at / 86400));
  return s;
}

telemetry::Event split_event(const SplitPlan& p) {
  telemetry::Event e;
  Stamp s = stamp_now();
  e.ts = s.ts;
  e.at = s.at;
  e.day = std::move(s.day);
  e.source = "chain";
  e.kind = "split";
  e.ok = p.out.problems.empty();
  e.bytes = p.out.bytes;
  e.chunks = p.out.chunks.size();
  e.chunk_size = p.out.chunk_size;
  e.ec = p.out.ecc;
  e.qr_versions = p.versions;
  e.label = p.out.label;
  e.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - p.started).count());
  // A clean split is identified by the first 16 digits of its root, a failed one by its problems
  // joined with "; ".
  e.detail = p.out.problems.empty() ? p.out.root.substr(0, 16) : join(p.out.problems);
  return e;
}

void finish(SplitPlan& p, const std::filesystem::path& log) { (void)telemetry::append(log, split_event(p)); }

SplitOut do_split(const SplitReq& req, const std::filesystem::path& log) {
  SplitPlan p = plan(req);
  for (std::size_t k = 0; k < p.out.chunks.size(); ++k) draw(p, k);
  finish(p, log);
  // The explicit move is needed because a member of a local is not moved by a plain return.
  return std::move(p.out);
}

}  // namespace catenox
