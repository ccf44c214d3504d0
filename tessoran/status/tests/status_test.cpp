// The host status over fixture /proc trees, fixture reports and probes of
// held loopback sockets; the document and the fragment.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tessoran/status/status.hpp"
#include "tests/support/support.hpp"

namespace {

using nlohmann::json;
namespace st = tessoran::status;
namespace fs = std::filesystem;

// Makes the missing parent directories, so one call can set up a whole pid directory, and replaces
// an existing file, which the report cases and the second boot-time check rely on. The stream is a
// temporary and closes at the end of the statement, so the bytes are on file before a caller sets
// the mtime.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Call it after write(), since writing moves the mtime again. A failed ASSERT in here returns from
// this helper alone; the calling test runs on, marked as failed.
void set_mtime(const fs::path& p, time_t t) {
  timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// A stat line whose field 22 (start ticks) is `ticks`, after a command name.
std::string stat_line(int pid, const std::string& comm, const std::string& ticks) {
  // Fields 1 to 3 are the pid, the name in parentheses and the state. The name goes in as given,
  // so it may itself hold parentheses and spaces.
  std::string s = std::to_string(pid) + " (" + comm + ") S";
  // Eighteen zeros fill fields 4 to 21, which puts the next value at field 22.
  for (int f = 4; f <= 21; ++f) s += " 0";
  return s + " " + ticks + " 0 0\n";
}

// Each argument gets a closing NUL, the last one too, as the kernel lays out cmdline: {"-M", "ci"}
// becomes the six bytes -M NUL ci NUL.
std::string args(std::initializer_list<std::string> a) {
  std::string s;
  for (const auto& x : a) s += x + std::string(1, '\0');
  return s;
}

// A TCP socket on `ip`, bound and listening or bound only (refusing).
class Held {
 public:
  // The port stays 0 from the zeroed struct, so bind picks a free one and tests running side by
  // side do not clash. getsockname has to come after bind to learn which port it was.
  Held(const char* ip, bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Without listen a connect is refused, yet the port stays taken for the life of the object, so
    // no other process can start answering on it in the middle of a test.
    if (listening) ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }
  ~Held() { ::close(fd_); }
  const std::string& addr() const { return addr_; }

 private:
  int fd_ = -1;
  std::string addr_;
};

// Start ticks count in this unit, so fixtures write n * kHz to mean n seconds after boot on
// whatever tick rate the machine has. With a btime of 1000, 5 * kHz must come out as 1005.
const long kHz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;

// A fake /proc: root() is handed to the code under test in place of the real one, so the processes
// of the machine running the tests never show up in the results.
struct Proc {
  qy::testing::TempDir dir{"tessoran-proc"};
  fs::path root() const { return dir.path(); }
  // Leaving stat out makes no stat file at all, which is a different case from a stat file that
  // does not parse. Both must leave the start unknown and keep the machine in the list.
  void add(int pid, const std::string& cmdline, std::optional<std::string> stat = std::nullopt) {
    write(root() / std::to_string(pid) / "cmdline", cmdline);
    if (stat) write(root() / std::to_string(pid) / "stat", *stat);
  }
};

TEST(Status, FindsNspawnMachinesInProc) {
  Proc p;
  // The first usable btime counts: the lines with "x" and with nothing after the name are passed
  // over, 1000 is taken despite its carriage return, and 2000 comes too late. The expected starts
  // 1005 and 1007 depend on this.
  write(p.root() / "stat", "cpu 1 2\nbtime x\nbtime \nbtime 1000\r\nbtime 2000\n");
  // A directory whose name is not a number must not be taken for a process.
  fs::create_directories(p.root() / "self");
  // The name "a) x (" holds a closing parenthesis of its own, so fields must be counted from the
  // last one in the line; counting from the first would shift field 22. This pid is added first
  // but is expected last.
  p.add(30, args({"/usr/local/bin/systemd-nspawn", "--directory=/mnt/data3/ci-root"}),
        stat_line(30, "a) x (", std::to_string(5 * kHz)));
  // A leading plus on the tick count is accepted: 1000 + 7 gives 1007.
  p.add(11, args({"systemd-nspawn", "-M", "ci"}), stat_line(11, "n", "+" + std::to_string(7 * kHz)));
  // A -D with nothing after it gives no root, and the process is still listed.
  p.add(12, args({"systemd-nspawn", "-D"}), "12 no closing paren 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  // When an option is repeated the last value stands, so the root is /b and not /a. The closing
  // --machine has no value and leaves the name absent.
  p.add(13, args({"systemd-nspawn", "-D", "/a", "-Dglued", "-D", "/b", "--machine"}), "13 (x) S 1 2 3\n");
  // The long and short spellings set the same field, so the later -M replaces the name given by
  // --machine=.
  p.add(14, args({"systemd-nspawn", "--machine=chroot-v2-test", "-M", "chroot-v2"}));
  // An empty value after the equals sign is kept as an empty root, distinct from an absent one.
  // The name chroot-v1 does not carry the declared prefix.
  p.add(15, args({"systemd-nspawn", "--machine=chroot-v1", "--directory="}));
  // From here on come processes that must be left out. The file name of the first argument has to
  // be exactly systemd-nspawn, so machinectl, a bare nspawn and systemd-nspawn-x do not count, and
  // neither does an empty cmdline.
  p.add(16, args({"/usr/bin/machinectl", "-M", "ci"}));
  p.add(17, args({"/usr/bin/nspawn", "-M", "ci"}));
  p.add(18, "");
  // The explicit length of 24 is needed because the literal starts with NULs and would otherwise
  // give an empty string. Empty arguments are skipped, so the program name is found after two of
  // them and the value of -M is x, not the empty string before it.
  p.add(19, std::string("\0\0systemd-nspawn\0\0-M\0\0x\0", 24));
  p.add(20, args({"systemd-nspawn-x", "-M", "ci"}));

  struct Want {
    std::int32_t pid;
    std::optional<std::string> root, name;
    std::optional<st::Seconds> started;
  };
  // Ascending by pid, whatever order the directory is read in; the comparison below goes index by
  // index.
  const std::vector<Want> want = {
      {11, std::nullopt, "ci", 1007},
      {12, std::nullopt, std::nullopt, std::nullopt},  // no ")" in the stat line
      {13, "/b", std::nullopt, std::nullopt},          // too few fields
      {14, std::nullopt, "chroot-v2", std::nullopt},   // no stat file
      {15, "", "chroot-v1", std::nullopt},
      {19, std::nullopt, "x", std::nullopt},
      {30, "/mnt/data3/ci-root", std::nullopt, 1005},
  };
  auto got = st::nspawn_processes(p.root());
  // This has to stop the test on a mismatch, because the loop indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].pid, want[i].pid);
    EXPECT_EQ(got[i].root, want[i].root) << want[i].pid;
    EXPECT_EQ(got[i].name, want[i].name) << want[i].pid;
    EXPECT_EQ(got[i].started, want[i].started) << want[i].pid;
  }
  // Two CI guests: the lower pid; the declared machine by name prefix.
  auto s = st::measure_in({p.root(), "/nonexistent/launcher", "/nonexistent/rootfs"}, {}, 1010, "/nonexistent/r");
  // Pid 11 qualifies as the CI guest by its name and pid 30 by its root directory. The assert
  // guards the dereferences that follow.
  ASSERT_TRUE(s.ci && s.declared);
  EXPECT_EQ(s.ci->pid, 11);
  EXPECT_EQ(s.declared->pid, 14);
  auto doc = st::snapshot(s);
  // The root here is the fixed CI root although pid 11 was started without one; the process list
  // below shows null for the same process. The age is 1010 - 1007 = 3. Keys come out sorted, so
  // the text can be compared whole.
  EXPECT_EQ(doc["ci"].dump(),
            R"({"pid":11,"ports":[],"root":"/mnt/data3/ci-root","running":true,"startedAgeSeconds":3,)"
            R"("startedAt":"1970-01-01T00:16:47Z","startedAtUnix":1007,"unit":"ci-container.service"})");
  EXPECT_EQ(doc["nspawn"]["processes"][0].dump(),
            R"({"name":"ci","pid":11,"root":null,"startedAt":"1970-01-01T00:16:47Z"})");

  // No usable btime: the start is unknown, the machine still listed.
  write(p.root() / "stat", "btime -1\nbtime 12x\n");
  // Neither a negative number nor digits with a trailing letter is a boot time. The tick count of
  // pid 11 is still readable, but without a boot time it cannot be turned into a date.
  EXPECT_EQ(st::started_at(11, p.root()), std::nullopt);
  EXPECT_EQ(st::nspawn_processes(p.root()).size(), want.size());
  // A /proc that cannot be opened gives an empty list, not an exception.
  EXPECT_TRUE(st::nspawn_processes("/nonexistent/proc").empty());
}

TEST(Status, ReadsTheReport) {
  qy::testing::TempDir dir("tessoran-report");
  struct Case {
    std::string name;
    std::string text;        // written to the file
    st::Seconds now;
    std::string want;        // the "report" object, {path} for the path
  };
  // Four things at once: skipped is the largest 64-bit value and must survive unrounded; "FAIL"
  // and "pass" rows are not counted as failures; a missing property is grouped as "unknown" while
  // an empty one stays empty; and groups go by rows descending, then by name. That gives b with 2,
  // then "", a and unknown with 1 each.
  const std::string example =
      R"({"generatedAt":"unix:100","ok":false,"passed":3,"failed":4,"skipped":18446744073709551615,"checks":[)"
      R"({"status":"fail","property":"b"},{"status":"fail","property":"a"},{"status":"fail","property":"b"},)"
      R"({"status":"pass","property":"c"},{"status":"FAIL","property":"d"},{"status":"fail"},{"status":"fail","property":""}]})";
  // What an object without usable fields must yield: counters at 0, ok null, and the file's mtime
  // of 1000 standing in for generatedAt. It still counts as read, with no error.
  const std::string mtime_1000 =
      R"({"ageSeconds":0,"error":null,"failed":0,"failuresByProperty":[],"generatedAt":"1970-01-01T00:16:40Z",)"
      R"("ok":null,"passed":0,"path":"{path}","read":true,"skipped":0})";
  // Values of the wrong shape are treated as absent and do not fail the report. In the last case
  // the report is dated 7 and now is 5, so the age must stop at 0; a plain unsigned subtraction
  // would wrap to a huge number.
  const std::vector<Case> cases = {
      {"example", example, 250,
       R"({"ageSeconds":150,"error":null,"failed":4,"failuresByProperty":[{"property":"b","rows":2},)"
       R"({"property":"","rows":1},{"property":"a","rows":1},{"property":"unknown","rows":1}],)"
       R"("generatedAt":"1970-01-01T00:01:40Z","ok":false,"passed":3,"path":"{path}","read":true,)"
       R"("skipped":18446744073709551615})"},
      {"unix: alone", R"({"generatedAt":"unix:"})", 1000, mtime_1000},
      {"unix:-1", R"({"generatedAt":"unix:-1"})", 1000, mtime_1000},
      {"unix:++1", R"({"generatedAt":"unix:++1"})", 1000, mtime_1000},
      {"calendar date", R"({"generatedAt":"2026-11-22T00:00:00Z"})", 1000, mtime_1000},
      {"not an object", "[1]", 1000, mtime_1000},
      {"bad counters", R"({"passed":-1,"failed":1.5,"skipped":"3","ok":"true"})", 1000, mtime_1000},
      {"exponent counter", R"({"passed":1e2})", 1000, mtime_1000},
      {"unix:+7, future", R"({"generatedAt":"unix:+7","checks":[]})", 5,
       R"({"ageSeconds":0,"error":null,"failed":0,"failuresByProperty":[],"generatedAt":"1970-01-01T00:00:07Z",)"
       R"("ok":null,"passed":0,"path":"{path}","read":true,"skipped":0})"},
  };
  // The markup characters in the file name must reach the JSON unchanged; escaping them belongs to
  // the HTML fragment.
  const auto path = (dir.path() / "r<'.json").string();
  // Replaces each {path} mark. The search starts over from the front every time, so it ends
  // because the path itself does not contain the mark.
  auto fill = [&](std::string s) {
    for (auto at = s.find("{path}"); at != std::string::npos; at = s.find("{path}")) s.replace(at, 6, path);
    return s;
  };
  // All cases share one path, so the file is rewritten and its mtime set back to 1000 each time.
  // Without that the fallback date would be the time of the test run.
  for (const auto& c : cases) {
    write(path, c.text);
    set_mtime(path, 1000);
    st::Status s;
    s.report = st::read_report(path, c.now);
    EXPECT_EQ(st::snapshot(s)["report"].dump(), fill(c.want)) << c.name;
  }

  // Unread reports: the reason after the path.
  const auto missing = (dir.path() / "missing.json").string();
  const auto link = (dir.path() / "link.json").string();
  // The link points at a report that reads well under its own name, so the refusal comes from the
  // link itself.
  fs::create_symlink(path, link);
  const auto big = (dir.path() / "big.json").string();
  // Valid JSON of 16 MiB plus the two brackets, two bytes over kReportCap, so size is the one
  // reason to reject it.
  write(big, "[" + std::string(16u << 20, ' ') + "]");
  const auto deep = (dir.path() / "deep.json").string();
  // Well-formed too, but 300 arrays deep: nesting alone must make it unread.
  write(deep, std::string(300, '[') + std::string(300, ']'));
  const auto junk = (dir.path() / "junk.json").string();
  write(junk, "{nope");
  // An entry that ends in a space is compared as a prefix, which leaves the wording of the
  // parser's message open. The others must match in full.
  const std::vector<std::pair<std::string, std::string>> unread = {
      {missing, missing + ": No such file or directory (os error 2)"},
      {dir.path().string(), dir.path().string() + ": not a regular file"},
      {link, link + ": Too many levels of symbolic links (os error 40)"},
      {big, big + ": larger than 16777216 bytes"},
      {deep, deep + ": "},
      {junk, junk + ": "},
  };
  for (const auto& [p, error] : unread) {
    auto r = st::read_report(p, 1000);
    EXPECT_FALSE(r.read) << p;
    ASSERT_TRUE(r.error) << p;
    if (error.back() == ' ')
      EXPECT_EQ(r.error->rfind(error, 0), 0u) << *r.error;
    else
      EXPECT_EQ(*r.error, error);
    // An unread report takes no date from the file's mtime, even where the file exists.
    EXPECT_FALSE(r.generated_at) << p;
  }
}

TEST(Status, StampsAndAges) {
  EXPECT_EQ(st::stamp(0), "1970-01-01T00:00:00Z");
  // The first and last second of a leap day in a century year divisible by 400; the two values lie
  // 86399 seconds apart.
  EXPECT_EQ(st::stamp(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(st::stamp(951868799), "2000-02-29T23:59:59Z");
  // Ages are cut down to the largest whole unit, never rounded up: 119 seconds is 1m and 86399 is
  // 23h. Each pair of neighbours sits on either side of a unit change.
  const std::vector<std::pair<std::uint64_t, std::string>> ages = {
      {0, "0s ago"},    {59, "59s ago"},  {60, "1m ago"},    {119, "1m ago"},
      {3599, "59m ago"}, {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"}};
  for (const auto& [n, want] : ages) EXPECT_EQ(st::age(n), want) << n;
}

TEST(Status, ProbesAndPortsLine) {
  // Both sockets are held for the whole test, so one port surely answers and the other surely
  // refuses.
  Held open("127.0.0.1", true), shut("127.0.0.1", false);
  auto up = st::probe("forgejo", open.addr());
  auto down = st::probe("pel<'", shut.addr());
  auto bad = st::probe("x", "not an address");
  EXPECT_TRUE(up.up);
  EXPECT_FALSE(down.up);
  EXPECT_FALSE(bad.up);
  EXPECT_EQ(st::probe_json({"forgejo", "127.0.0.1:3001", 7, true}).dump(),
            R"({"addr":"127.0.0.1:3001","connectMs":7,"name":"forgejo","up":true})");
  // The name is escaped, and the port is whatever follows the last colon. An address without a
  // colon is shown whole. The dot stands between entries and not after the last.
  EXPECT_EQ(st::ports_line({{"forgejo", "127.0.0.1:3001", 0, true}, {"a<'", "no-colon", 0, false}}),
            "<span title=\"127.0.0.1:3001\">forgejo:3001</span> <span class=\"fs-ok\">up</span>"
            " <span class=\"fs-dim\">\xC2\xB7</span> "
            "<span title=\"no-colon\">a&lt;&#x27;:no-colon</span> <span class=\"fs-no\">down</span>");
}

// The fragment is compared byte for byte with this, so a change to the stylesheet has to be made
// here as well.
const std::string kStyle =
    "<style>\n"
    ".fs{font-family:ui-monospace,SFMono-Regular,monospace;background:#0b0d10;color:#d7dde5;border:1px solid "
    "#1d2740;border-radius:8px;padding:14px 16px;line-height:1.5;font-size:13px}\n"
    ".fs h3{margin:0;font-size:15px;color:#6fd3ff;font-weight:600;letter-spacing:.02em}\n"
    ".fs .fs-measured{color:#8b98a7;font-size:11px}\n"
    ".fs h4{margin:18px 0 6px;font-size:11px;letter-spacing:.12em;text-transform:uppercase;color:#8fa6bb;font-weight:400}\n"
    ".fs ul{margin:0;padding:0;list-style:none}\n"
    ".fs li{padding:3px 0;border-bottom:1px solid #151b26}\n"
    ".fs li:last-child{border-bottom:none}\n"
    ".fs .fs-k{color:#9fb0c2}\n"
    ".fs .fs-v{color:#d7dde5}\n"
    ".fs .fs-ok{color:#4ade80}\n"
    ".fs .fs-no{color:#f87171}\n"
    ".fs .fs-warn{color:#fbbf24}\n"
    ".fs .fs-dim{color:#8b98a7}\n"
    ".fs code{color:#a5d6ff;background:#111620;padding:0 3px;border-radius:3px}\n"
    ".fs .fs-foot{margin-top:14px;padding-top:10px;border-top:1px solid #1d2740;color:#8b98a7;font-size:11px}\n"
    ".fs .fs-groups{display:flex;flex-wrap:wrap;gap:6px;margin-top:4px}\n"
    ".fs .fs-chip{border:1px solid #2a3542;border-radius:999px;padding:1px 8px;font-size:11px;color:#cbd5e1}\n"
    ".fs .fs-chip b{color:#f87171;font-weight:600}\n"
    "</style>";

// The last closing tag ends the outer fs div, which is opened right after the style block.
const std::string kTail =
    "<div class=\"fs-foot\">tile <code>dazu-status</code> \xC2\xB7 http provider \xE2\x86\x92 "
    "<code>127.0.0.1:8870/status</code> \xC2\xB7 machine-readable <code>/status.json</code> \xC2\xB7 served by "
    "<code>tessoran</code>, mounted by the pastebin's tile host</div></div>";

// Builds the expected markup without calling ports_line, so the page test does not check that
// function against itself. Nothing is escaped here, so pass plain names. With no colon, rfind
// gives npos, and adding 1 wraps to 0, which keeps the whole address.
std::string chip(const std::string& name, const std::string& addr, bool up) {
  return "<span title=\"" + addr + "\">" + name + ":" + addr.substr(addr.rfind(':') + 1) + "</span> " +
         (up ? "<span class=\"fs-ok\">up</span>" : "<span class=\"fs-no\">down</span>");
}
const std::string kDot = " <span class=\"fs-dim\">\xC2\xB7</span> ";

TEST(Status, IdleHostFragmentAndDocument) {
  Proc p;
  // Six bound ports that refuse, so every probe is down whatever services the test machine runs.
  // Linux treats the whole 127 block as loopback, so the berth address needs no setup.
  Held a("127.0.0.1", false), b("127.0.0.1", false), c("127.0.0.1", false);
  Held x("127.64.2.1", false), y("127.64.2.1", false), z("127.64.2.1", false);
  const st::ProbeTable table{{{"forgejo", a.addr()}, {"pelmor", b.addr()}, {"postgres", c.addr()}},
                             {{"harbord", x.addr()}, {"nginx", y.addr()}, {"kagenti", z.addr()}}};
  const std::string report = (p.root() / "no<'report.json").string();
  // The time is passed in, which keeps the "measured" line fixed. The report file is never
  // created, so its section shows the reason it was unread.
  auto s = st::measure_in({p.root(), "/nonexistent/launcher", "/nonexistent/rootfs"}, table, 951782400, report);
  // Escaped by hand, and just for the file name: the temporary directory's own path is taken to
  // hold no characters that need it.
  const std::string esc_report = p.root().string() + "/no&lt;&#x27;report.json";
  const std::string want =
      kStyle +
      "<div class=\"fs\"><div style=\"display:flex;align-items:baseline;justify-content:space-between;gap:10px;"
      "flex-wrap:wrap\"><h3>\xE2\x9A\xA1 dazu \xC2\xB7 live status</h3><span class=\"fs-measured\">measured "
      "2000-02-29T00:00:00Z</span></div>"
      "<h4>ci-root guest</h4><ul>"
      "<li><span class=\"fs-k\">nspawn</span> <span class=\"fs-no\">no process for /mnt/data3/ci-root</span></li>"
      "<li><span class=\"fs-k\">unit</span> <span class=\"fs-v\"><code>ci-container.service</code> <span "
      "class=\"fs-dim\">\xE2\x80\x94 its active-since is not on this page: that needs systemctl, and this page spawns "
      "nothing. The start below is the guest's own process.</span></span></li>"
      "<li><span class=\"fs-k\">ports</span> <span class=\"fs-v\">" +
      chip("forgejo", a.addr(), false) + kDot + chip("pelmor", b.addr(), false) + kDot +
      chip("postgres", c.addr(), false) +
      "</span></li></ul>"
      "<h4>nspawn launcher</h4><ul>"
      "<li><span class=\"fs-k\">file</span> <span class=\"fs-no\">absent: "
      "<code>/mnt/data3/chroot/usr/local/bin/systemd-nspawn</code></span></li>"
      "<li><span class=\"fs-k\">payload</span> <span class=\"fs-v\">systemd 262 from the rootfs's own store; "
      "<code>libmount.so.1</code> from the same store's util-linux <span class=\"fs-dim\">(a missing libmount is "
      "what failed the first boot: <code>Failed to mangle mount options</code>)</span></span></li>"
      "<li><span class=\"fs-k\">host path</span> <span class=\"fs-v\"><code>/usr/local/bin/systemd-nspawn</code>, "
      "<code>/usr/local/bin/machinectl</code></span></li></ul>"
      "<h4>declared machine</h4><ul>"
      "<li><span class=\"fs-k\">rootfs</span> <span class=\"fs-v\"><code>/mnt/data3/chroot</code> <span "
      "class=\"fs-no\">absent</span></span></li>"
      "<li><span class=\"fs-k\">booted</span> <span class=\"fs-warn\">no</span> <span class=\"fs-v\">\xE2\x80\x94 no "
      "nspawn process is pointed at it</span></li>"
      "<li><span class=\"fs-k\">berths now</span> <span class=\"fs-v\">" +
      chip("harbord", x.addr(), false) + kDot + chip("nginx", y.addr(), false) + kDot +
      chip("kagenti", z.addr(), false) +
      "</span></li></ul>"
      "<h4>declaration verify</h4><ul>"
      "<li><span class=\"fs-k\">report</span> <span class=\"fs-no\">unread: " +
      esc_report + ": No such file or directory (os error 2)</span></li></ul>" + kTail;
  // The page names the fixed launcher and rootfs paths although the measurement looked at other
  // ones through HostPaths.
  EXPECT_EQ(st::fragment(s), want);

  auto doc = st::snapshot(s);
  // Connect times differ from run to run, so they are set to 0 in the document before the exact
  // comparison.
  for (auto* list : {&doc["ci"]["ports"], &doc["declared"]["berths"]})
    for (auto& probe : *list) probe["connectMs"] = 0;
  // One raw string below uses the delimiter x because its text has a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(doc.dump(),
            R"({"ci":{"pid":null,"ports":[{"addr":")" + a.addr() + R"(","connectMs":0,"name":"forgejo","up":false},)"
            R"({"addr":")" + b.addr() + R"(","connectMs":0,"name":"pelmor","up":false},)"
            R"({"addr":")" + c.addr() + R"(","connectMs":0,"name":"postgres","up":false}],)"
            R"("root":"/mnt/data3/ci-root","running":false,"startedAgeSeconds":null,"startedAt":null,)"
            R"("startedAtUnix":null,"unit":"ci-container.service"},)"
            R"("declared":{"berths":[{"addr":")" + x.addr() + R"(","connectMs":0,"name":"harbord","up":false},)"
            R"({"addr":")" + y.addr() + R"(","connectMs":0,"name":"nginx","up":false},)"
            R"({"addr":")" + z.addr() + R"(","connectMs":0,"name":"kagenti","up":false}],)"
            R"("booted":false,"pid":null,"root":"/mnt/data3/chroot","rootfs":false},)"
            R"("measuredAt":"2000-02-29T00:00:00Z","measuredAtUnix":951782400,)"
            R"("nspawn":{"bytes":0,"installed":false,"installedAt":null,)"
            R"("launcher":"/mnt/data3/chroot/usr/local/bin/systemd-nspawn","processes":[]},)"
            R"("report":{"ageSeconds":null,"error":")" + report + R"x(: No such file or directory (os error 2)","failed":0,)x"
            R"("failuresByProperty":[],"generatedAt":null,"ok":null,"passed":0,"path":")" + report +
            R"(","read":false,"skipped":0}})");

  // One listener on a berth: the collision line.
  Held listening("127.64.2.1", true);
  // The berths are filled in by hand with one of three up, giving "1/3". The line is expected just
  // ahead of "berths now" while the machine is not booted.
  s.berths = {{"harbord", listening.addr(), 0, true}, {"nginx", y.addr(), 0, false}, {"kagenti", z.addr(), 0, false}};
  EXPECT_TRUE(st::probe("harbord", listening.addr()).up);
  EXPECT_NE(st::fragment(s).find(
                "</li><li><span class=\"fs-k\">berths</span> <span class=\"fs-v\">1/3 on <code>127.64.2.1</code> already "
                "listening \xE2\x80\x94 booting it would collide with <code>harbord-ci</code>, <code>nginx-ci</code>, "
                "<code>kagenti-ci</code></span></li><li><span class=\"fs-k\">berths now</span>"),
            std::string::npos);
}

TEST(Status, BusyHostFragment) {
  Proc p;
  write(p.root() / "stat", "btime 1000\n");
  // A name close to "ci" that must not match it: the CI guest has to be pid 41 even though this
  // pid is lower. Its markup characters also test that the JSON keeps them raw.
  p.add(40, args({"systemd-nspawn", "-M", "c<i'"}), stat_line(40, "n", std::to_string(100 * kHz)));
  // With no stat file the page must say running and, separately, that the start is unknown.
  p.add(41, args({"systemd-nspawn", "-M", "ci"}));
  // No name here, so the declared machine is recognised by its root directory. It started at 1000
  // + 200 = 1200; at 1400 that is 200 seconds, shown as 3m.
  p.add(50, args({"systemd-nspawn", "--directory=/mnt/data3/chroot"}), stat_line(50, "m", std::to_string(200 * kHz)));
  const fs::path launcher = p.root() / "launcher";
  write(launcher, std::string(42, 'x'));
  set_mtime(launcher, 86400);
  const fs::path report = p.root() / "report.json";
  // Without generatedAt the mtime of 1100 counts, so the age at 1400 is 300 seconds, or 5m. The
  // figures are shown as the report gives them: ok=true stands beside 2 failed, and the property
  // chips are counted from the three rows, not from "failed".
  write(report, R"({"ok":true,"passed":49,"failed":2,"skipped":66,"checks":[{"status":"fail","property":"p<'"},)"
                R"({"status":"fail","property":"p<'"},{"status":"fail","property":"q"}]})");
  set_mtime(report, 1100);
  // The temporary directory doubles as the rootfs, so that reads as present. The empty probe table
  // leaves the ports line blank.
  auto s = st::measure_in({p.root(), launcher, p.root()}, {}, 1400, report);
  const std::string page = st::fragment(s);
  // Each piece is searched for on its own. Neighbouring list items share a piece where their order
  // matters or where nothing may come between them, as with "booted" and "berths now".
  const std::vector<std::string> pieces = {
      "<li><span class=\"fs-k\">nspawn</span> <span class=\"fs-ok\">running</span> <span class=\"fs-v\">pid 41 "
      "\xC2\xB7 <code>-D /mnt/data3/ci-root</code> \xC2\xB7 <code>-M ci</code></span></li>",
      "<li><span class=\"fs-k\">started</span> <span class=\"fs-warn\">unknown</span> <span class=\"fs-v\">\xE2\x80\x94 "
      "the process is there but its stat line could not be read</span></li>"
      "<li><span class=\"fs-k\">ports</span> <span class=\"fs-v\"></span></li>",
      "<li><span class=\"fs-k\">file</span> <span class=\"fs-v\"><code>/mnt/data3/chroot/usr/local/bin/systemd-nspawn"
      "</code> \xC2\xB7 42 B \xC2\xB7 installed 1970-01-02T00:00:00Z</span></li>",
      "<code>/mnt/data3/chroot</code> <span class=\"fs-ok\">present</span>",
      "<li><span class=\"fs-k\">booted</span> <span class=\"fs-ok\">yes</span> <span class=\"fs-v\">pid 50 \xC2\xB7 "
      "started 1970-01-01T00:20:00Z (3m ago)</span></li><li><span class=\"fs-k\">berths now</span>",
      "<li><span class=\"fs-k\">counts</span> <span class=\"fs-v\"><span class=\"fs-ok\">49 passed</span> \xC2\xB7 "
      "<span class=\"fs-no\">2 failed</span> \xC2\xB7 66 skipped</span> <span class=\"fs-dim\">\xE2\x80\x94 "
      "ok=true</span></li>"
      "<li><span class=\"fs-k\">report</span> <span class=\"fs-v\"><code>" +
          report.string() +
          "</code> \xC2\xB7 generated 1970-01-01T00:18:20Z (5m ago)</span></li>"
          "<li><span class=\"fs-k\">failures by property</span><div class=\"fs-groups\"><span class=\"fs-chip\">"
          "p&lt;&#x27; <b>2</b></span><span class=\"fs-chip\">q <b>1</b></span></div></li></ul>",
  };
  for (const auto& piece : pieces) EXPECT_NE(page.find(piece), std::string::npos) << piece;
  auto doc = st::snapshot(s);
  EXPECT_EQ(doc["nspawn"]["processes"][0]["name"], "c<i'");
  EXPECT_EQ(doc["report"]["failuresByProperty"][0]["property"], "p<'");
  // Pid 41 gave no directory, so its own entry has a null root while the ci object carries the
  // fixed one.
  EXPECT_EQ(doc["ci"]["root"], "/mnt/data3/ci-root");
  EXPECT_EQ(doc["nspawn"]["processes"][1]["root"], nullptr);
}

}  // namespace
