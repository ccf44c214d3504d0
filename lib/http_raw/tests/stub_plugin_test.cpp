// The core as a plug-in carries it: a shared object linked from this
// target alone works on its own and needs none of the heavy libraries.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/proc/proc.hpp"
#include "tests/support/scripted_peer.hpp"

namespace {

std::string output_of(const std::string& program, const std::vector<std::string>& args) {
  qy::proc::Command cmd(program, args);
  cmd.search_path = true;
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto r = qy::proc::run(cmd, opts);
  EXPECT_TRUE(r) << program << ": " << (r ? "" : r.error());
  if (!r) return {};
  EXPECT_TRUE(r->success()) << program << " " << r->err.bytes;
  return r->out.bytes;
}

TEST(StubPlugin, WorksAloneAndCarriesNoEngineCurlRe2OrLogger) {
  qy::testing::ScriptPeer peer(
      qy::testing::ScriptPeer::Script{{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}}});
  void* so = ::dlopen(QL_HTTP_RAW_STUB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << ::dlerror();
  auto get = reinterpret_cast<int (*)(const char*, int)>(::dlsym(so, "ql_http_raw_stub_get"));
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get("127.0.0.1", peer.port()), 200);
  ::dlclose(so);

  // What the loader would pull in, transitively.
  const std::string needed = output_of("ldd", {QL_HTTP_RAW_STUB});
  for (const char* lib : {"libcurl", "libre2", "libspdlog", "libboost"})
    EXPECT_EQ(needed.find(lib), std::string::npos) << lib << " in\n" << needed;

  // What was linked in, local symbols included.
  const std::string symbols = output_of("nm", {"-C", QL_HTTP_RAW_STUB});
  EXPECT_NE(symbols.find("qy::http::raw::exchange"), std::string::npos);
  for (const char* what : {"boost::beast", "boost::asio", "re2::", "spdlog::", "curl_easy"})
    EXPECT_EQ(symbols.find(what), std::string::npos) << what;
}

}  // namespace
