// The seven routes and the writers of their answers.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "catenox/model.hpp"
#include "catenox/service.hpp"
#include "lib/http/body.hpp"
#include "lib/http/cross_site.hpp"
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"

namespace catenox::service {

namespace {

using qy::http::Request;
using qy::http::Response;

// ---- /split: SplitOut with its keys in byte order, chunk by chunk ----------

void quoted(std::string& out, std::string_view s) { qy::json::append_quoted(out, s); }

// A new field has to be written at its sorted place by hand. An absent symbol or error is written
// as null, so every chunk has the same keys.
void chunk_json(std::string& out, const ChunkOut& c) {
  out += "{\"bytes\":";
  out += std::to_string(c.bytes);
  out += ",\"error\":";
  if (c.error) quoted(out, *c.error);
  else out += "null";
  out += ",\"hash\":";
  quoted(out, c.hash);
  out += ",\"index\":";
  out += std::to_string(c.index);
  out += ",\"prev\":";
  quoted(out, c.prev);
  out += ",\"qr\":";
  if (c.qr) {
    out += "{\"bytes\":";
    out += std::to_string(c.qr->bytes);
    out += ",\"ec\":";
    quoted(out, c.qr->ec);
    out += ",\"modules\":";
    out += std::to_string(c.qr->modules);
    out += ",\"svg\":";
    quoted(out, c.qr->svg);
    out += ",\"version\":";
    out += std::to_string(c.qr->version);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"text\":";
  quoted(out, c.text);
  out += ",\"total\":";
  out += std::to_string(c.total);
  out += '}';
}

// Leaves the chunks array open for split_tail to close. It is written before this stream draws any
// symbol, so only values settled by then belong here.
std::string split_head(const SplitOut& o) {
  std::string out = "{\"bytes\":" + std::to_string(o.bytes) + ",\"capacity\":" + std::to_string(o.capacity) +
                    ",\"chars\":" + std::to_string(o.chars) + ",\"chunk_size\":" + std::to_string(o.chunk_size) +
                    ",\"chunks\":[";
  return out;
}

// Runs after the last draw and shows ok and the problems as they stand then, whereas the HTTP
// status was fixed before the first.
std::string split_tail(const SplitOut& o) {
  std::string out = "],\"ecc\":";
  quoted(out, o.ecc);
  out += ",\"label\":";
  quoted(out, o.label);
  out += ",\"ok\":";
  out += o.ok ? "true" : "false";
  out += ",\"problems\":[";
  for (std::size_t i = 0; i < o.problems.size(); ++i) {
    if (i > 0) out += ',';
    quoted(out, o.problems[i]);
  }
  out += "],\"root\":";
  quoted(out, o.root);
  out += '}';
  return out;
}

// ---- /split.html ----

constexpr std::string_view kStyle =
    "body{background:#0d0d1a;color:#eee;font-family:system-ui;margin:0;padding:12px}"
    "h2{font-size:13px;font-weight:500;color:#9ad}"
    ".grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(220px,1fr));gap:12px}"
    ".card{margin:0;background:#fff;border-radius:6px;padding:6px}"
    ".card svg{width:100%;height:auto;display:block}"
    "figcaption{color:#111;font:11px ui-monospace,monospace;padding:4px 2px 0;word-break:break-all}"
    "code{color:#7cf}"
    ".problems{color:#f88}"
    ".err{color:#900;padding:20px 0}";

// The problem list is written before the first draw of the stream, so it holds what was known by
// then; the error of a single chunk appears in its card.
std::string page_head(const SplitOut& o) {
  std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>zezezedav</title><style>";
  out += kStyle;
  out += "</style></head><body><h2>" + std::to_string(o.chunks.size()) + " chunk(s) \u00b7 " +
         std::to_string(o.bytes) + " bytes \u00b7 EC " + o.ecc + " \u00b7 root <code>" + o.root + "</code></h2>";
  if (!o.problems.empty()) {
    out += "<ul class=\"problems\">";
    for (const auto& p : o.problems) out += "<li>" + esc(p) + "</li>";
    out += "</ul>";
  }
  out += "<div class=\"grid\">";
  return out;
}

void card(std::string& out, const ChunkOut& c) {
  out += "<figure class=\"card\">";
  // The symbol is markup and goes in as it is, while the error is plain text and has to be
  // escaped.
  if (c.qr) out += c.qr->svg;
  else out += "<div class=\"err\">" + (c.error ? esc(*c.error) : std::string("no symbol")) + "</div>";
  // These 12 digits are what the next chunk's text carries as its previous hash, so neighbouring
  // cards can be matched by eye.
  out += "<figcaption>chunk " + std::to_string(c.index) + "/" + std::to_string(c.total) + " \u00b7 " +
         std::to_string(c.bytes) + " B \u00b7 <code>" + c.hash.substr(0, 12) + "</code></figcaption></figure>";
}

constexpr std::string_view kPageTail = "</div></body></html>";

// Draws and writes the chunks one by one, in pieces of about this size,
// dropping each symbol once written; the event goes to the log at the end,
// also when the caller left (its versions are then those drawn).
constexpr std::size_t kFlushBytes = 64 * 1024;

// Head and tail return text made from the whole result, while each appends chunk k to the buffer.
// The plan is changed on the way, so it serves one run only.
template <class Head, class Each, class Tail>
bool stream_split(qy::http::Sink& sink, SplitPlan& plan, const std::filesystem::path& log, Head head, Each each,
                  Tail tail) {
  std::string buf = head(plan.out);
  bool alive = true;
  for (std::size_t k = 0; k < plan.out.chunks.size() && alive; ++k) {
    // The draw has to come before each, which reads the symbol, and the reset after it. This way
    // the drawn SVGs do not pile up in memory, however many chunks there are.
    draw(plan, k);
    each(buf, k);
    plan.out.chunks[k].qr.reset();
    // Tested only after a whole chunk, so a piece can exceed the limit: 60 KiB in the buffer plus
    // a chunk of 20 KiB goes out as 80 KiB.
    if (buf.size() >= kFlushBytes) {
      // A failed write ends the loop, so no further symbols are drawn and the tail is skipped.
      alive = sink.write(buf);
      buf.clear();
    }
  }
  if (alive) {
    buf += tail(plan.out);
    alive = sink.write(buf);
  }
  finish(plan, log);
  return alive;
}

Response stream_json(std::shared_ptr<SplitPlan> plan, std::shared_ptr<const App> app) {
  // The status precedes the body and so can depend only on the plan as it is now. A 422 still
  // carries the full record.
  const int status = plan->out.ok ? 200 : 422;
  // The callback may outlive this function, so it holds the plan and the app by shared pointer.
  // The inner lambda can capture by reference, because stream_split is done with it before the
  // callback returns.
  return Response::stream(status, "application/json", [plan, app](qy::http::Sink& sink) {
    return stream_split(
        sink, *plan, app->telemetry, split_head,
        [&](std::string& buf, std::size_t k) {
          // The comma goes by the index and not by whether the buffer is empty, since a flush
          // empties it between chunks.
          if (k > 0) buf += ',';
          chunk_json(buf, plan->out.chunks[k]);
        },
        split_tail);
  });
}

// Answers 200 even when the plan is not ok, unlike stream_json; the page lists the problems
// itself.
Response stream_page(std::shared_ptr<SplitPlan> plan, std::shared_ptr<const App> app) {
  return Response::stream(200, "text/html; charset=utf-8", [plan, app](qy::http::Sink& sink) {
    return stream_split(
        sink, *plan, app->telemetry, page_head, [&](std::string& buf, std::size_t k) { card(buf, plan->out.chunks[k]); },
        [](const SplitOut&) { return std::string(kPageTail); });
  });
}

// For answers computed from the log, which a stored copy would soon misstate as events are added.
Response no_store(Response r) {
  r.set_header("Cache-Control", "no-store");
  return r;
}

// Defects in the chunks are a result, answered with 200 and ok false; only a body that cannot be
// read as the request returns the reader's error.
Response verify_route(const App& app, Request& req) {
  auto in = qy::http::json_record_body(req, verify_req_record());
  if (!in) return in.error();
  const auto started = std::chrono::steady_clock::now();
  chain::Verify v = chain::verify(in->chunks, in->root);
  Stamp s = stamp_now();
  telemetry::Event e;
  e.ts = s.ts;
  e.at = s.at;
  e.day = std::move(s.day);
  e.source = "chain";
  e.kind = "verify";
  e.ok = v.ok;
  // Counts each text as received, header and Base64 included, even one that could not be taken
  // apart; the chunk count below leaves those out.
  for (const auto& c : in->chunks) e.bytes += c.size();
  e.chunks = v.chunks;
  // The steady clock is not moved by changes to the system time, so the difference cannot be
  // negative. The cast cuts off fractions, and anything under a millisecond is logged as 0.
  e.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  e.detail = qy::text::join(v.problems, "; ");
  (void)telemetry::append(app.telemetry, e);
  return Response::json(200, qy::json::dump(verify_record().to_generic(v)));
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

// The plot spans x 34 to 606, 572 units shared equally by the days, with its base line at y 186
// and a full height of 152. SVG counts y downwards, so heights are subtracted from 186.
std::string chart(const telemetry::Aggregates& a) {
  const auto& rows = a.by_day;
  const std::size_t n = rows.size();
  const double slot = n == 0 ? 572.0 : 572.0 / static_cast<double>(n);
  // Starting at 1 keeps the divisions below from dividing by 0 when every day counts 0. Bars and
  // line are each scaled to their own maximum, so their heights cannot be compared with each
  // other.
  double max_chunks = 1, max_bytes = 1;
  for (const auto& r : rows) {
    max_chunks = std::max(max_chunks, static_cast<double>(r.chunks));
    max_bytes = std::max(max_bytes, static_cast<double>(r.bytes));
  }
  std::string out =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"220\" viewBox=\"0 0 640 220\">"
      "<rect width=\"100%\" height=\"100%\" fill=\"#12121f\"/>"
      "<text x=\"34\" y=\"18\" font-size=\"11\" fill=\"#9ad\">chunks per day (bars) \u00b7 source bytes (line)</text>"
      "<line x1=\"34\" y1=\"186\" x2=\"606\" y2=\"186\" stroke=\"#333\"/>";
  for (std::size_t j = 0; j < n; ++j) {
    // With a maximum of 8 chunks, a day of 2 gives h = 2 / 8 * 152 = 38 and a bar top at y 148.
    const double h = static_cast<double>(rows[j].chunks) / max_chunks * 152;
    // The bar fills the middle 70 per cent of its slot. With two days the slot is 286, so the
    // first bar starts at 34 + 42.9 = 76.9 and is 200.2 wide.
    out += "<rect x=\"" + one_decimal((34 + static_cast<double>(j) * slot) + 0.15 * slot) + "\" y=\"" +
           one_decimal(186 - h) + "\" width=\"" + one_decimal(0.7 * slot) + "\" height=\"" + one_decimal(h) +
           "\" fill=\"#4af\" opacity=\"0.85\"/>";
  }
  // A line needs two points, so a single day shows its bar alone. The points lie at the slot
  // centres, above the day labels.
  if (n >= 2) {
    out += "<polyline points=\"";
    for (std::size_t j = 0; j < n; ++j) {
      if (j > 0) out += ' ';
      out += one_decimal((static_cast<double>(j) + 0.5) * slot + 34) + "," +
             one_decimal(static_cast<double>(rows[j].bytes) / max_bytes * (-152) + 186);
    }
    out += "\" fill=\"none\" stroke=\"#f7a\" stroke-width=\"2\"/>";
  }
  for (std::size_t j = 0; j < n; ++j) {
    const std::string& day = rows[j].day;
    // Days are distinct, so the first row with this day is the row itself.
    const bool cut = day.size() >= 5 && (day.size() == 5 || (static_cast<unsigned char>(day[5]) & 0xC0) != 0x80);
    // Drops the first five bytes, so YYYY-MM-DD becomes MM-DD. The test on the sixth byte refuses
    // a cut inside a UTF-8 character, whose continuation bytes begin with the bits 10; such a day,
    // or one under five bytes, is shown whole.
    const std::string label = cut ? day.substr(5) : day;
    out += "<text x=\"" + one_decimal(34 + slot * (static_cast<double>(j) + 0.5)) + "\" y=\"" + one_decimal(210) +
           "\" font-size=\"9\" fill=\"#889\" text-anchor=\"middle\">" + esc(label) + "</text>";
  }
  if (n == 0)
    out += "<text x=\"320\" y=\"110\" font-size=\"12\" fill=\"#667\" text-anchor=\"middle\">no splits recorded "
           "yet</text>";
  out += "<text x=\"606\" y=\"18\" font-size=\"10\" fill=\"#667\" text-anchor=\"end\">" + std::to_string(a.splits) +
         " splits \u00b7 " + std::to_string(a.chunks) + " chunks \u00b7 " + std::to_string(a.bytes) + " B</text></svg>";
  return out;
}

// Each handler holds its own copy of the shared pointer, so the app lives as long as any route
// does. The log is loaded anew for each request that reports on it, so no counts are kept here.
qy::http::App make_app(std::shared_ptr<const App> app) {
  using qy::http::same_site_only;
  qy::http::Router r(qy::http::RouterOptions::satellite());
  r.get("/health", [app](Request&) { return Response::json(200, health_json(*app)); });
  r.post("/split", same_site_only([app](Request& req) {
           auto in = qy::http::json_record_body(req, split_req_record());
           if (!in) return in.error();
           // The plan is made before the response starts, since its ok decides the status; the
           // symbols are drawn later, while the body is being written.
           return stream_json(std::make_shared<SplitPlan>(plan(*in)), app);
         }));
  r.post("/split.html", same_site_only([app](Request& req) {
           auto in = qy::http::json_record_body(req, split_req_record());
           if (!in) return in.error();
           return stream_page(std::make_shared<SplitPlan>(plan(*in)), app);
         }));
  r.post("/verify", same_site_only([app](Request& req) { return verify_route(*app, req); }));
  r.get("/stats", [app](Request&) {
    // The path goes through the lossy conversion because a file name need not be valid UTF-8,
    // while JSON text must be.
    nlohmann::json j{{"aggregates", telemetry::to_json(telemetry::aggregate(telemetry::load(app->telemetry)))},
                     {"telemetry", qy::text::utf8_lossy(app->telemetry.string())}};
    return no_store(Response::json(200, qy::json::dump(j)));
  });
  r.get("/model", [app](Request&) {
    // Loaded once for both uses, so the points and the aggregates describe the same events even if
    // the log grows meanwhile.
    auto events = telemetry::load(app->telemetry);
    auto m = model::build(events, telemetry::aggregate(events));
    return no_store(Response::json(200, qy::json::dump(model::to_json(m))));
  });
  r.get("/viz.svg", [app](Request&) {
    return no_store(
        Response::bytes(200, chart(telemetry::aggregate(telemetry::load(app->telemetry))), "image/svg+xml"));
  });
  return qy::http::App::satellite(std::move(r));
}

}  // namespace catenox::service
