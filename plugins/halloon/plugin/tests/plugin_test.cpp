// The built libhalloon.so through dlopen: its exports, init lines, answers,
// and on a private link the records, a check that the announced record
// answers, and no thread left behind by a browse.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "plugins/beaconet/tests/mdns_link.hpp"

namespace {

using beaconet::testing::box_link;
using beaconet::testing::start_in;
using beaconet::testing::write_file;

// Resolves the library's exports by name, the way a host would. When dlopen fails the constructor
// returns early and the function pointers stay null, so a test must assert `so` before it calls
// through them.
struct Plugin {
  void* so = nullptr;
  const char* (*name)() = nullptr;
  const char* (*version)() = nullptr;
  const char* (*description)() = nullptr;
  void* (*init)(const char*) = nullptr;
  char* (*invoke)(void*, const char*, const char*) = nullptr;
  void (*free_string)(char*) = nullptr;
  void (*destroy)(void*) = nullptr;

  Plugin() {
    // RTLD_NOW binds the library's undefined symbols at load, so a missing function fails here and
    // not in the middle of a later call. RTLD_LOCAL keeps its symbols from resolving references in
    // libraries loaded afterwards.
    so = dlopen(HALLOON_SO, RTLD_NOW | RTLD_LOCAL);
    if (!so) return;
    name = reinterpret_cast<const char* (*)()>(dlsym(so, "yeb_plugin_name"));
    version = reinterpret_cast<const char* (*)()>(dlsym(so, "yeb_plugin_version"));
    description = reinterpret_cast<const char* (*)()>(dlsym(so, "yeb_plugin_description"));
    init = reinterpret_cast<void* (*)(const char*)>(dlsym(so, "yeb_plugin_init"));
    invoke = reinterpret_cast<char* (*)(void*, const char*, const char*)>(dlsym(so, "yeb_plugin_invoke"));
    free_string = reinterpret_cast<void (*)(char*)>(dlsym(so, "yeb_plugin_free_string"));
    destroy = reinterpret_cast<void (*)(void*)>(dlsym(so, "yeb_plugin_destroy"));
  }
  ~Plugin() {
    if (so) dlclose(so);
  }
  // Copies the answer into a std::string before handing the buffer back, since the text must not
  // be read after free_string. A null answer becomes "(null)" and is still passed to free_string.
  std::string call(void* h, const char* method, const char* args) {
    char* a = invoke(h, method, args);
    std::string s = a ? a : "(null)";
    free_string(a);
    return s;
  }
};

// What init writes on fd 2.
std::string stderr_of(const std::function<void()>& fn) {
  // Text buffered before the swap belongs to the real stderr, so it is flushed before fd 2
  // changes.
  std::fflush(stderr);
  char path[] = "/tmp/halloon-stderr-XXXXXX";
  int fd = mkstemp(path);
  // The duplicate keeps the real stderr open while fd 2 points at the file; without it there would
  // be nothing to restore.
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  // Flushed again while fd 2 is still the file, or buffered output of fn would land on the real
  // stderr and be missed.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out(4096, '\0');
  // fd and the redirected fd 2 share one file offset, which fn's writes have moved to the end.
  // pread at offset 0 reads from the start regardless. At most 4096 bytes are kept.
  ssize_t n = pread(fd, out.data(), out.size(), 0);
  close(fd);
  unlink(path);
  // A failed read returns -1 and gives an empty string, as does a file nothing was written to.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Linux lists one directory per live thread under /proc/self/task; the dot entries are skipped so
// that the count is threads alone.
int threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

TEST(HalloonPlugin, ExportsAndIdentity) {
  Plugin p;
  ASSERT_TRUE(p.so) << dlerror();
  ASSERT_TRUE(p.name && p.version && p.description && p.init && p.invoke && p.free_string && p.destroy);
  EXPECT_STREQ(p.name(), "mdns");
  EXPECT_STREQ(p.version(), "0.1.0");
  EXPECT_STREQ(p.description(),
               "mdns \xe2\x80\x94 the DNS-SD records harbord's registry declares: read them, browse the link, or check they answer");
  // Reads the dynamic symbol table of the built file, so an extra function that leaks out fails
  // the comparison just as a missing one does. The " T " filter keeps defined global functions.
  qy::proc::Command nm("nm", {"-D", "--defined-only", HALLOON_SO});
  nm.search_path = true;
  auto syms = qy::proc::run(nm);
  ASSERT_TRUE(syms && syms->success());
  std::vector<std::string> text;
  std::istringstream in(syms->out.bytes);
  for (std::string line; std::getline(in, line);)
    if (line.find(" T ") != std::string::npos) text.push_back(line.substr(line.rfind(' ') + 1));
  // Sorted here so that the comparison does not rest on the order nm prints.
  std::sort(text.begin(), text.end());
  EXPECT_EQ(text, (std::vector<std::string>{"yeb_plugin_description", "yeb_plugin_destroy", "yeb_plugin_free_string",
                                            "yeb_plugin_init", "yeb_plugin_invoke", "yeb_plugin_name",
                                            "yeb_plugin_version"}));
}

TEST(HalloonPlugin, InitLinesAndTheNullHandle) {
  Plugin p;
  ASSERT_TRUE(p.so);
  // Starts non-null, so the null seen below must have come from init and not from the variable's
  // first value.
  void* h = reinterpret_cast<void*>(1);
  std::string err = stderr_of([&] { h = p.init("nope"); });
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(err.starts_with("mdns: init refused: config is not JSON: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // A host that ignores the refusal and passes the null handle on still gets a JSON answer, which
  // names init as the cause.
  EXPECT_EQ(p.call(nullptr, "mdns_status", nullptr),
            R"({"error":"no handle: yeb_plugin_init refused this plugin's config","ok":false})");
  // Configs that are absent, blank, not an object, or carry a table that is not a string are
  // accepted silently and fall back to the default path. The cast gives the null entry the same
  // type as the literals, which the initializer list needs.
  for (const char* config : {static_cast<const char*>(nullptr), "", "   ", "{}", "[1]", R"({"table":5})"}) {
    void* g = nullptr;
    EXPECT_EQ(stderr_of([&] { g = p.init(config); }), "");
    ASSERT_NE(g, nullptr);
    std::string a = p.call(g, "mdns_records", nullptr);
    // The default table may or may not exist on the machine running the test, so either the read
    // error or a full answer naming that path passes.
    EXPECT_TRUE(a.starts_with(R"({"error":"read /etc/harbord/ports.json: )") || a.ends_with(R"("table":"/etc/harbord/ports.json"})"))
        << a;
    // A null method is treated as an empty name, which is why two spaces follow the colon.
    EXPECT_EQ(p.call(g, nullptr, nullptr),
              R"~({"error":"unknown command:  (known: mdns_status, mdns_records, mdns_browse, mdns_check)","ok":false})~");
    p.destroy(g);
  }
  // Both release functions must accept null, because a refused init and an absent answer hand the
  // host exactly that.
  p.destroy(nullptr);
  p.free_string(nullptr);
}

TEST(HalloonPlugin, RecordsStatusCheckAndThreadsOnALink) {
  auto ns = box_link();
  QY_SKIP_UNLESS_NETNS(ns);
  Plugin p;
  ASSERT_TRUE(p.so);
  qy::testing::TempDir dir;
  // Two rows declare an mdns type and "db" does not, so the records below count 2 of the 3
  // allocations.
  const std::string table = write_file(dir.path() / "p.json",
                                       R"({"allocations":[{"name":"gw","port":8080,"mdns":{"type":"_ipfs-gw._tcp"}},)"
                                       R"({"name":"gone","port":81,"mdns":{"type":"_ipfs-gw._tcp"}},{"name":"db","port":5432}]})");
  // Announces "gw" alone. "gone" shares its type but has no responder, which gives the check one
  // record that answers and one that does not.
  auto ann = start_in(*ns, {"announce", "--type", "_ipfs-gw._tcp", "--instance", "gw", "--port", "8080"},
                      dir.path() / "ann.log");
  ASSERT_TRUE(ann) << ann.error();
  // Browsing before the announcer is up could find nothing, so the test waits for its log line
  // first.
  ASSERT_TRUE(ann->output()->wait_for("announcing"));
  const std::string config = R"({"table":")" + table + R"("})";
  std::string records, status, check, browse;
  int before = 0, after = 0;
  // The calls run inside the link's namespace and only collect results; the expectations follow
  // once the lambda has returned.
  auto joined = ns->run_here([&] {
    void* h = p.init(config.c_str());
    records = p.call(h, "mdns_records", "");
    status = p.call(h, "mdns_status", "");
    // The two counts bracket the browse and nothing else, so a responder thread it left running
    // would make `after` larger than `before`.
    before = threads();
    browse = p.call(h, "mdns_browse", "_ipfs-gw._tcp 1");
    after = threads();
    check = p.call(h, "mdns_check", "1");
    p.destroy(h);
  });
  ASSERT_TRUE(joined) << joined.error();
  const std::string rec_gw =
      R"({"allocation":"gw","fullname":"gw._ipfs-gw._tcp.local.","host":"box.local.","instance":"gw","port":8080,"txt":{},"type":"_ipfs-gw._tcp.local."})";
  const std::string rec_gone =
      R"({"allocation":"gone","fullname":"gone._ipfs-gw._tcp.local.","host":"box.local.","instance":"gone","port":81,"txt":{},"type":"_ipfs-gw._tcp.local."})";
  EXPECT_EQ(records, R"({"count":2,"ok":true,"records":[)" + rec_gw + "," + rec_gone + R"(],"table":")" + table + R"("})");
  EXPECT_EQ(status, R"({"addresses":["10.9.0.1"],"count":2,"ok":true,"plugin":"mdns","records":[)" + rec_gw + "," +
                        rec_gone + R"(],"table":")" + table + R"(","version":"0.1.0"})");
  EXPECT_EQ(browse,
            R"({"count":1,"found":[{"addresses":["10.9.0.1"],"fullname":"gw._ipfs-gw._tcp.local.","port":8080,"txt":{}}],"ok":true,"seconds":1,"type":"_ipfs-gw._tcp"})");
  EXPECT_EQ(before, after);
  // "gone" lists gw's name under seen because the browse is by type, yet its answered is false:
  // another instance of the type does not count as the record's own answer.
  EXPECT_EQ(check,
            R"({"answered":1,"checked":2,"errors":[],"ok":true,"records":[)"
            R"({"allocation":"gw","answered":true,"fullname":"gw._ipfs-gw._tcp.local.","seen":["gw._ipfs-gw._tcp.local."]},)"
            R"({"allocation":"gone","answered":false,"fullname":"gone._ipfs-gw._tcp.local.","seen":["gw._ipfs-gw._tcp.local."]}],"seconds":1})");
}

}  // namespace
