// Every GET route of the route table asked of the real program by a
// signed-in visitor: a route outside the state-changing list leaves the
// state folders as they were, and one on the list is refused from another
// site (or another port of this host) and writes nothing then.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/app/tests/program.hpp"
#include "server/core/routes.hpp"

namespace {

namespace fs = std::filesystem;
using qy::http::HeaderPairs;

// The GET routes that change state, written out: refused cross-site.
const std::set<std::string_view> kStateChanging = {
    "/tile/ipfs/start",       "/tile/ipfs/stop",          "/tile/ipfs/restart",
    "/tile/ipfs/pin/{cid}",   "/tile/ipfs/unpin/{cid}",   "/pellum/{id}",
};

// Derived files a GET may write: caches rebuilt from what is stored alone,
// one file each or one per stored post, so no link can add one or put words
// of its own in one. Asked about a post that does not exist, no GET writes
// even these.
const std::set<std::string> kDerivedPrefixes = {
    "state/.priority/",               // the priority scan, the task attachments, the unfiltered cross-reference
    "spool/.thread-cache/",           // the thread roots, the posts of a stored thread
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file below root (the program's own log left out), by relative path,
// with its bytes; folders as "/" entries.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == "server.log") continue;
    std::error_code e;
    if (it->is_symlink(e)) out[rel] = "-> " + fs::read_symlink(it->path(), e).string();
    else if (it->is_directory(e)) out[rel + "/"] = "";
    else if (!e) out[rel] = slurp(it->path());
  }
  return out;
}

bool derived(const std::string& path) {
  for (const auto& p : kDerivedPrefixes)
    if (path.starts_with(p)) return true;
  return false;
}

std::string changes(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b,
                    bool caches_allowed = true) {
  std::string out;
  for (const auto& [k, v] : b) {
    if (caches_allowed && derived(k)) continue;
    auto it = a.find(k);
    if (it == a.end()) out += " +" + k;
    else if (it->second != v) out += " ~" + k;
  }
  for (const auto& [k, v] : a)
    if (!b.contains(k) && !(caches_allowed && derived(k))) out += " -" + k;
  return out;
}

std::string multipart(const std::string& filename, const std::string& bytes) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n\r\n" + bytes +
         "\r\n--XyZ--\r\n";
}

TEST(GetRoutes, OnlyTheStateChangingListWrites) {
  qy::testing::TestHome home;
  const std::uint16_t port = qy::testing::free_port();
  auto server = quillory::testing::start_program(
      home, port,
      {"BASE_URL=", "BASE_PATH=", "QUILLORY_CORS_ORIGINS=", "QUILLORY_ALLOWED_HOSTS=", "TRUSTED_PROXIES=",
       "JOLV_CHAT_LOGS=", "IPFS_WRITE_TOKEN=", "IPFS_DOWNLOAD_DIR=" + (home.root() / "downloads").string(),
       "PRIORITY_DIR=" + (home.state() / ".priority").string()});
  ASSERT_TRUE(server) << server.error() << "\n" << slurp(home.root() / "server.log");
  quillory::testing::Caller c(server->base_url(), std::chrono::seconds(20));
  const std::string own = server->base_url();

  // The visitor, signed in through the login form, with two uploads.
  const std::string token = c.sign_up("visitor");
  ASSERT_FALSE(token.empty());
  auto login = c.send("POST", "/login", "name=visitor&password=visitor-password",
                      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", own},
                       {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(login && login->status == 303);
  const std::string set_cookie(login->header("set-cookie").value_or(""));
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  ASSERT_FALSE(cookie.empty());
  std::string id, svg, cid = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"notes.txt", "a note of the visitor's\n"},
                                    {"pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"}}) {
    auto up = c.send("POST", "/upload", multipart(name, bytes),
                     {{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"Authorization", "Bearer " + token}});
    ASSERT_TRUE(up && up->status == 200) << (up ? up->body : up.error().message);
    auto j = nlohmann::json::parse(up->body);
    (name == "pic.svg" ? svg : id) = j["id"].get<std::string>();
    if (name == "notes.txt" && j.contains("cid") && j["cid"].is_string()) cid = j["cid"];
  }

  // What the uploads set going in the background settles first.
  auto settled = [&] {
    auto last = snapshot(home.root());
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto now = snapshot(home.root());
      if (now == last) return now;
      last = std::move(now);
    }
    return last;
  };
  settled();

  auto fill = [&](std::string_view pattern, bool known) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
      if (pattern[i] != '{') {
        out += pattern[i++];
        continue;
      }
      const auto close = pattern.find('}', i);
      std::string_view name = pattern.substr(i + 1, close - i - 1);
      name = name.substr(0, name.find(':'));
      if (!known) out += name == "cid" || name == "root" ? "bafkreie7q3iidccmpvszul7kudcvvuavuo7u6gzlbobczuk5nqze7ajvzq"
                                                        : "20240101_000000_nothing_here";
      else if (name == "id") out += pattern.starts_with("/pellum") ? svg : id;
      else if (name == "cid" || name == "root") out += cid;
      else if (name == "tail" || name == "path") out += "readme.txt";
      else out += "x";
      i = close + 1;
    }
    return out;
  };

  std::string written, unrefused;
  std::size_t asked = 0;
  for (const auto& row : quillory::core::route_rows()) {
    if (row.method != "GET" || row.pattern == "/mcp") continue;  // /mcp: an event stream that stays open
    const bool listed = kStateChanging.contains(row.pattern);
    for (const bool known : {true, false}) {
      if (!known && row.pattern.find('{') == std::string_view::npos) continue;
      const std::string path = fill(row.pattern, known);
      // The visitor's own page for routes off the list; a page on another
      // port of this host for those on it.
      HeaderPairs h = {{"Cookie", cookie}};
      if (listed) {
        h.push_back({"Sec-Fetch-Site", "same-site"});
        h.push_back({"Sec-Fetch-Dest", "image"});
      } else {
        h.push_back({"Sec-Fetch-Site", "same-origin"});
      }
      const auto before = snapshot(home.root());
      auto r = c.send("GET", path, "", h);
      const auto after = settled();
      ++asked;
      if (listed && (!r || r->status != 403)) unrefused += " " + path;
      if (auto d = changes(before, after, known); !d.empty())
        written += "\n  row " + std::to_string(row.number) + " GET " + path + ":" + d;
    }
  }
  EXPECT_GT(asked, 130u);
  EXPECT_EQ(written, "") << "GET routes that changed the state folders";
  EXPECT_EQ(unrefused, "") << "state-changing GET routes not refused from another port";
}

}  // namespace
