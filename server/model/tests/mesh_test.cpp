/*
 * Checks the JSON readers and writers for identities, peers and messages, and the storage class
 * that saves records as files under a root directory. Reader tests look for a fragment of the
 * error text, while writer tests compare the output byte for byte, so member order and written
 * nulls count. The storage tests pick a root from HOME or a given path, then save records below it
 * and read the files back directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lib/log/log.hpp"
#include "server/model/mesh.hpp"
#include "server/model/storage.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace quillory::model;
using quillory::storage::Storage;

namespace {
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// A complete identity that is also pasted into the peer texts, so it has to stay valid on its own.
const char* kIdentity = R"({"id":"i1","name":"n","relays":[],"created":1,"updated":2})";
}  // namespace

TEST(Mesh, ReadingRules) {
  struct Case {
    std::string text;
    std::string want;  // "ok" or a fragment the error must hold
  };
  // An unfinished object: the cases add the status string and the closing brace.
  const std::string peer_head = R"({"id":"p","identity":)" + std::string(kIdentity) + R"(,"relay":"http://r","last_seen":5,"status":)";
  // An unknown member is ignored, but a missing relays or a repeated id is refused. The array form
  // needs all eight places, with null standing for an optional member left out, so seven elements
  // fail.
  const Case identity_cases[] = {
      {kIdentity, "ok"},
      {R"({"id":"i1","name":"n","relays":[],"created":1,"updated":2,"extra":{"a":1}})", "ok"},
      {R"({"id":"i1","name":"n","created":1,"updated":2})", "missing field `relays`"},
      {R"({"id":"i1","name":"n","relays":[],"created":-1,"updated":2})", "invalid value: "},
      {R"({"id":"i1","name":"n","relays":[],"created":1.5,"updated":2})", "invalid type: "},
      {R"({"id":"i1","id":"i2","name":"n","relays":[],"created":1,"updated":2})", "duplicate field `id`"},
      {R"(["i1","n",null,null,null,[],1,2])", "ok"},
      {R"(["i1","n",null,null,null,[],1])", "invalid length 7"},
  };
  for (const auto& c : identity_cases) {
    auto r = read_identity(c.text);
    std::string got = r ? "ok" : r.error();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << " -> " << got;
  }
  const Case peer_cases[] = {
      {peer_head + R"("Unknown"})", "ok"},
      {peer_head + R"("Online"})", "ok"},
      {peer_head + R"("online"})", "unknown variant `online`, expected one of `Online`, `Offline`, `Unknown`"},
  };
  for (const auto& c : peer_cases) {
    auto r = read_mesh_peer(c.text);
    std::string got = r ? "ok" : r.error();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << " -> " << got;
  }
  // One bad element refuses the whole list; the good peer before it is not handed back.
  auto list = read_mesh_peers("[" + peer_head + R"("Online"},)" + peer_head + R"("online"}])");
  EXPECT_FALSE(list);

  auto msg = read_mesh_message(R"({"id":"m","from":"a","kind":"RelayPing","payload":"","timestamp":9})");
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_FALSE(msg->to);
  auto bad = read_mesh_message(R"({"id":"m","from":"a","to":null,"kind":"Ping","payload":"","timestamp":9})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("unknown variant `Ping`"), std::string::npos);
}

TEST(Mesh, Writers) {
  // The input leaves out display_name and avatar_id and carries an unknown "x". Written back, the
  // two appear as null and "x" is gone, so reading and then writing need not return the same text.
  auto id = read_identity(R"({"id":"i1","name":"n","bio":"b","relays":["r1"],"created":1,"updated":2,"x":0})");
  ASSERT_TRUE(id);
  EXPECT_EQ(write_identity(*id),
            R"({"id":"i1","name":"n","display_name":null,"avatar_id":null,"bio":"b","relays":["r1"],"created":1,"updated":2})");
  EXPECT_EQ(write_identity_pretty(*id),
            "{\n  \"id\": \"i1\",\n  \"name\": \"n\",\n  \"display_name\": null,\n  \"avatar_id\": null,\n"
            "  \"bio\": \"b\",\n  \"relays\": [\n    \"r1\"\n  ],\n  \"created\": 1,\n  \"updated\": 2\n}");
  MeshPeer peer{"p", *id, "http://r", 5, MeshPeerStatus::Offline};
  std::string compact = write_mesh_peer(peer);
  EXPECT_EQ(compact, R"({"id":"p","identity":)" + write_identity(*id) + R"(,"relay":"http://r","last_seen":5,"status":"Offline"})");
  auto back = read_mesh_peers("[" + compact + "]");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0), peer);
  MeshMessage m{"m", "a", std::nullopt, MeshMessageKind::AvatarSync, "{}", 7};
  EXPECT_EQ(write_mesh_message(m),
            R"({"id":"m","from":"a","to":null,"kind":"AvatarSync","payload":"{}","timestamp":7})");
}

TEST(Storage, RootChoice) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  struct Case {
    std::optional<std::string> home;
    std::string want;
  };
  std::string h = (dir.path() / "u").string();
  // Unset, empty and "/var/empty" all count as having no home and lead to the system directory. A
  // trailing slash on HOME does not double up in the result.
  const Case cases[] = {
      {std::nullopt, "/var/lib/quillory"},
      {"", "/var/lib/quillory"},
      {"/var/empty", "/var/lib/quillory"},
      {h, h + "/.quillory"},
      {h + "/", h + "/.quillory"},
  };
  for (const auto& c : cases) {
    if (c.home) env.set("HOME", *c.home); else env.unset("HOME");
    EXPECT_EQ(Storage::choose_root(std::nullopt).string(), c.want) << (c.home ? *c.home : "(unset)");
  }
  env.set("HOME", h);
  EXPECT_EQ(Storage::create().root().string(), h + "/.quillory");
  EXPECT_TRUE(fs::is_directory(h + "/.quillory"));
  env.set("HOME", h);
  EXPECT_EQ(Storage::create(dir.path() / "given").root(), dir.path() / "given");
  // An empty path counts as no path given, so the choice falls to HOME again.
  EXPECT_EQ(Storage::choose_root(std::filesystem::path()), Storage::choose_root(std::nullopt));
}

TEST(Storage, SavesWholeFilesInsideTheRoot) {
  qy::testing::TempDir dir;
  qy::log::Capture logs;
  Storage st = Storage::create(dir.path() / "home");
  Identity id{"i1", "n", std::nullopt, std::nullopt, std::nullopt, {}, 1, 2};
  // The first save is far longer than the second. If the second only wrote over the start of the
  // old file, the tail of the 200-character bio would remain behind the new text.
  id.bio = std::string(200, 'x');
  ASSERT_TRUE(st.save_identity(id));
  id.bio.reset();
  ASSERT_TRUE(st.save_identity(id));
  std::string text = get(dir.path() / "home" / "identities" / "i1.json");
  EXPECT_EQ(text, write_identity_pretty(id));
  EXPECT_NE(text.find("\"relays\": []"), std::string::npos);
  EXPECT_NE(text.find("\"bio\": null"), std::string::npos);
  EXPECT_TRUE(logs.contains("Saved identity: i1"));

  Avatar av{"a1", "i1", std::nullopt, "bafy", "image/png", 10, 3};
  ASSERT_TRUE(st.save_avatar(av));
  EXPECT_EQ(get(dir.path() / "home" / "avatars" / "a1.json"), write_avatar_pretty(av));

  // The id becomes the file name, so ids that could leave the directory, name a subdirectory or
  // hide the file are refused, as are control characters and a backslash. The explicit length 3
  // keeps the zero byte inside the string; built from the bare literal it would end after "a".
  for (const std::string& bad : std::vector<std::string>{"../escape", "sub/x", "", ".", "..", ".hidden", std::string("a\0b", 3), "a\x01", "a\\b"}) {
    id.id = bad;
    EXPECT_FALSE(st.save_identity(id)) << bad;
  }
  // The return value alone would not show a stray write: "../escape" would land in
  // home/escape.json, and "sub/x" could leave a directory behind before failing.
  EXPECT_FALSE(fs::exists(dir.path() / "home" / "escape.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "home" / "identities" / "sub"));
}
