/*
 * Turns an already measured Status into one HTML fragment that carries its own style block; it
 * takes no measurements itself. The fragment is built by appending to a single string in display
 * order: the guest, the launcher, the declared machine, the verification report and a foot. Both
 * probe lists go through ports_line, and times are shown with stamp and age. Strings taken from
 * the Status pass through esc before they enter the markup, and a new field must do the same.
 * Empty optionals select a different wording, so a partly failed measurement still gives a
 * complete page.
 */
#include <fmt/format.h>

#include "tessoran/status/status.hpp"

namespace tessoran::status {

namespace {

// Each selector starts with .fs, so the rules do not restyle the page that embeds the fragment.
// The first two literals have no comma between them and form a single rule; commas elsewhere
// separate the entries that fragment writes one per line.
constexpr const char* kStyle[] = {
    ".fs{font-family:ui-monospace,SFMono-Regular,monospace;background:#0b0d10;color:#d7dde5;border:1px solid "
    "#1d2740;border-radius:8px;padding:14px 16px;line-height:1.5;font-size:13px}",
    ".fs h3{margin:0;font-size:15px;color:#6fd3ff;font-weight:600;letter-spacing:.02em}",
    ".fs .fs-measured{color:#8b98a7;font-size:11px}",
    ".fs h4{margin:18px 0 6px;font-size:11px;letter-spacing:.12em;text-transform:uppercase;color:#8fa6bb;font-weight:400}",
    ".fs ul{margin:0;padding:0;list-style:none}",
    ".fs li{padding:3px 0;border-bottom:1px solid #151b26}",
    ".fs li:last-child{border-bottom:none}",
    ".fs .fs-k{color:#9fb0c2}",
    ".fs .fs-v{color:#d7dde5}",
    ".fs .fs-ok{color:#4ade80}",
    ".fs .fs-no{color:#f87171}",
    ".fs .fs-warn{color:#fbbf24}",
    ".fs .fs-dim{color:#8b98a7}",
    ".fs code{color:#a5d6ff;background:#111620;padding:0 3px;border-radius:3px}",
    ".fs .fs-foot{margin-top:14px;padding-top:10px;border-top:1px solid #1d2740;color:#8b98a7;font-size:11px}",
    ".fs .fs-groups{display:flex;flex-wrap:wrap;gap:6px;margin-top:4px}",
    ".fs .fs-chip{border:1px solid #2a3542;border-radius:999px;padding:1px 8px;font-size:11px;color:#cbd5e1}",
    ".fs .fs-chip b{color:#f87171;font-weight:600}",
};

// Clamps to zero when the start lies after now, as a clock set back can cause. The result is
// unsigned, so a plain subtraction would turn such a start into an enormous age.
std::uint64_t since(Seconds now, Seconds t) { return now > t ? now - t : 0; }

}  // namespace

// Shows the largest whole unit and drops the rest: 59 gives "59s ago", 7199 gives "1h ago", and
// 90000 gives "1d ago".
std::string age(std::uint64_t n) {
  if (n < 60) return fmt::format("{}s ago", n);
  if (n < 3600) return fmt::format("{}m ago", n / 60);
  if (n < 86400) return fmt::format("{}h ago", n / 3600);
  return fmt::format("{}d ago", n / 86400);
}

std::string ports_line(const std::vector<Probe>& probes) {
  std::string out;
  for (const auto& p : probes) {
    // The separator goes in before an entry once something has been written, so none leads or
    // trails and an empty list gives an empty string.
    if (!out.empty()) out += " <span class=\"fs-dim\">\u00B7</span> ";
    // The last colon is the one that counts, so an address containing colons still yields its
    // port. Without a colon the whole address is shown in place of the port; the full address is
    // in the title either way.
    const auto colon = p.addr.rfind(':');
    const std::string port = colon == std::string::npos ? p.addr : p.addr.substr(colon + 1);
    out += fmt::format("<span title=\"{}\">{}:{}</span> {}", esc(p.addr), esc(p.name), esc(port),
                       p.up ? "<span class=\"fs-ok\">up</span>" : "<span class=\"fs-no\">down</span>");
  }
  return out;
}

// Expects a Status filled beforehand, since nothing is looked up here. The lists are opened and
// closed within their sections, so a new row belongs between the matching ul tags.
std::string fragment(const Status& s) {
  std::string o = "<style>\n";
  // The rules are appended as they are. Passed as a format string, their braces would be read by
  // fmt as replacement fields.
  for (const char* rule : kStyle) o += std::string(rule) + "\n";
  o += "</style>";
  o += "<div class=\"fs\">";
  o += fmt::format(
      "<div style=\"display:flex;align-items:baseline;justify-content:space-between;gap:10px;flex-wrap:wrap\"><h3>"
      "\u26A1 dazu \u00B7 live status</h3><span class=\"fs-measured\">measured {}</span></div>",
      stamp(s.now));
  o += "<h4>ci-root guest</h4><ul>";
  if (!s.ci) {
    o += "<li><span class=\"fs-k\">nspawn</span> <span class=\"fs-no\">no process for /mnt/data3/ci-root</span></li>";
  } else {
    // The process was matched by its directory or by its name, so one of the two may be missing
    // from its command line. The expected constant is shown in that case.
    o += fmt::format(
        "<li><span class=\"fs-k\">nspawn</span> <span class=\"fs-ok\">running</span> <span class=\"fs-v\">pid {} "
        "\u00B7 <code>-D {}</code> \u00B7 <code>-M {}</code></span></li>",
        s.ci->pid, esc(s.ci->root.value_or(std::string(kCiRoot))), esc(s.ci->name.value_or(std::string(kCiName))));
  }
  o += fmt::format(
      "<li><span class=\"fs-k\">unit</span> <span class=\"fs-v\"><code>{}</code> <span class=\"fs-dim\">\u2014 its "
      "active-since is not on this page: that needs systemctl, and this page spawns nothing. The start below is the "
      "guest's own process.</span></span></li>",
      esc(kCiUnit));
  // There is no start to report without a process, so the row is left out altogether. With a
  // process but no readable start, the row stays and says unknown.
  if (s.ci) {
    if (s.ci->started) {
      o += fmt::format(
          "<li><span class=\"fs-k\">started</span> <span class=\"fs-v\">{} ({}) <span class=\"fs-dim\">\u2014 "
          "/proc/&lt;pid&gt;/stat field 22 + btime</span></span></li>",
          stamp(*s.ci->started), age(since(s.now, *s.ci->started)));
    } else {
      o += "<li><span class=\"fs-k\">started</span> <span class=\"fs-warn\">unknown</span> <span class=\"fs-v\">\u2014 "
           "the process is there but its stat line could not be read</span></li>";
    }
  }
  // Printed whether or not the guest process was found: the ports are probed separately and may
  // answer without it.
  o += fmt::format("<li><span class=\"fs-k\">ports</span> <span class=\"fs-v\">{}</span></li>", ports_line(s.ports));
  o += "</ul>";
  o += "<h4>nspawn launcher</h4><ul>";
  if (s.installed) {
    // A launcher can be installed and still have no time, because measure_in keeps a modification
    // time just when it is above zero.
    o += fmt::format(
        "<li><span class=\"fs-k\">file</span> <span class=\"fs-v\"><code>{}</code> \u00B7 {} B \u00B7 installed "
        "{}</span></li>",
        esc(s.launcher), s.bytes, s.installed_at ? stamp(*s.installed_at) : std::string("unknown"));
  } else {
    o += fmt::format("<li><span class=\"fs-k\">file</span> <span class=\"fs-no\">absent: <code>{}</code></span></li>",
                     esc(s.launcher));
  }
  // This row and the host path row are fixed text. Nothing in the Status feeds them, so they have
  // to be edited by hand when the setup changes.
  o += "<li><span class=\"fs-k\">payload</span> <span class=\"fs-v\">systemd 262 from the rootfs's own store; "
       "<code>libmount.so.1</code> from the same store's util-linux <span class=\"fs-dim\">(a missing libmount is "
       "what failed the first boot: <code>Failed to mangle mount options</code>)</span></span></li>";
  o += "<li><span class=\"fs-k\">host path</span> <span class=\"fs-v\"><code>/usr/local/bin/systemd-nspawn</code>, "
       "<code>/usr/local/bin/machinectl</code></span></li>";
  o += "</ul>";
  o += "<h4>declared machine</h4><ul>";
  o += fmt::format("<li><span class=\"fs-k\">rootfs</span> <span class=\"fs-v\"><code>{}</code> {}</span></li>",
                   esc(kRootfs),
                   s.rootfs ? "<span class=\"fs-ok\">present</span>" : "<span class=\"fs-no\">absent</span>");
  if (!s.declared) {
    o += "<li><span class=\"fs-k\">booted</span> <span class=\"fs-warn\">no</span> <span class=\"fs-v\">\u2014 no "
         "nspawn process is pointed at it</span></li>";
    // The warning about a collision appears once at least one berth answers. With two of three
    // listening it reads 2/3; with none it is left out, as nothing would be in the way.
    std::size_t up = 0;
    for (const auto& b : s.berths) up += b.up ? 1 : 0;
    if (up > 0)
      o += fmt::format(
          "<li><span class=\"fs-k\">berths</span> <span class=\"fs-v\">{}/{} on <code>127.64.2.1</code> already "
          "listening \u2014 booting it would collide with <code>harbord-ci</code>, <code>nginx-ci</code>, "
          "<code>kagenti-ci</code></span></li>",
          up, s.berths.size());
  } else {
    // Stays empty when the start time is unknown, so the row ends after the pid instead of showing
    // a placeholder.
    std::string started;
    if (s.declared->started)
      started = fmt::format(" \u00B7 started {} ({})", stamp(*s.declared->started),
                            age(since(s.now, *s.declared->started)));
    o += fmt::format(
        "<li><span class=\"fs-k\">booted</span> <span class=\"fs-ok\">yes</span> <span class=\"fs-v\">pid "
        "{}{}</span></li>",
        s.declared->pid, started);
  }
  o += fmt::format("<li><span class=\"fs-k\">berths now</span> <span class=\"fs-v\">{}</span></li>",
                   ports_line(s.berths));
  o += "</ul>";
  o += "<h4>declaration verify</h4><ul>";
  const Report& r = s.report;
  // The counts mean something just for a report that was read. An unread one has them at their
  // defaults, so the page shows the error in their place.
  if (r.read) {
    // The ok member has three states. The outer test asks whether the report gave a value, the
    // inner one reads it; a report without one shows unknown, not false.
    o += fmt::format(
        "<li><span class=\"fs-k\">counts</span> <span class=\"fs-v\"><span class=\"fs-ok\">{} passed</span> \u00B7 "
        "<span class=\"fs-no\">{} failed</span> \u00B7 {} skipped</span> <span class=\"fs-dim\">\u2014 "
        "ok={}</span></li>",
        r.passed, r.failed, r.skipped, r.ok ? (*r.ok ? "true" : "false") : "unknown");
    // read_report sets the age whenever it has a generation time, so for its results the two
    // fallback texts appear together.
    o += fmt::format(
        "<li><span class=\"fs-k\">report</span> <span class=\"fs-v\"><code>{}</code> \u00B7 generated {} "
        "({})</span></li>",
        esc(r.path), r.generated_at ? stamp(*r.generated_at) : std::string("unknown"),
        r.age_seconds ? age(*r.age_seconds) : std::string("age unknown"));
    if (!r.failures_by_property.empty()) {
      std::string chips;
      // The order is the one read_report made, with the most failures first.
      for (const auto& [p, n] : r.failures_by_property)
        chips += fmt::format("<span class=\"fs-chip\">{} <b>{}</b></span>", esc(p), n);
      // The chips go in as an argument. fmt does not scan arguments for fields, so a brace in a
      // property name does no harm.
      o += fmt::format(
          "<li><span class=\"fs-k\">failures by property</span><div class=\"fs-groups\">{}</div></li>", chips);
    }
  } else {
    // read_report gives an error text on each path that leaves the report unread. The "no path"
    // wording is for a Report it did not fill, such as a default-constructed one.
    o += fmt::format("<li><span class=\"fs-k\">report</span> <span class=\"fs-no\">unread: {}</span></li>",
                     r.error ? esc(*r.error) : std::string("no path"));
  }
  o += "</ul>";
  // Fixed text as well: the address shown here does not follow the bind and port settings.
  o += "<div class=\"fs-foot\">tile <code>dazu-status</code> \u00B7 http provider \u2192 <code>127.0.0.1:8870/status</code> "
       "\u00B7 machine-readable <code>/status.json</code> \u00B7 served by <code>tessoran</code>, mounted by the "
       "pastebin's tile host</div>";
  o += "</div>";
  return o;
}

}  // namespace tessoran::status
