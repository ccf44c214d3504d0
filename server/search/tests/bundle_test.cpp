// POST "/api/bundle": the agent rule, the bundle object and its CBOR bytes,
// the three files, the index line, and names that are taken.
#include "server/search/bundle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/multiformats/cbor.hpp"
#include "lib/text/text.hpp"
#include "server/intake/sessions.hpp"
#include "server/model/index.hpp"
#include "server/search/tests/fixture.hpp"

namespace {

using nlohmann::json;
namespace t = quillory::search::testing;
namespace h = quillory::handlers;

// A missing token leaves the Cookie header out altogether. That is a different case from a cookie
// holding a token no session knows, and the tests send both.
qy::http::Request post(const std::string& body, std::optional<std::string> token) {
  qy::http::Headers hs;
  hs.add("Content-Type", "application/json");
  if (token) hs.add("Cookie", "jolv_session=" + *token);
  return qy::http::Request::with_body("POST", "/api/bundle", body, hs);
}

// A file that cannot be read gives a marker text instead of an error, so a failed comparison shows
// at once that the file was absent.
std::string read(const std::string& path) { return qy::fs::read_file(path).value_or("<missing>"); }

// Takes two digits at a time, so "61" gives the one byte 0x61. An odd digit at the end is dropped,
// and a pair that does not start as hex makes std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Bundle, NamesFromIds) {
  struct Case {
    std::string joined, title, safe;
  } cases[] = {
      {"", "dag-bundle-", "dag-bundle-"},
      {"a__b", "dag-bundle-a__b", "dag-bundle-a__b"},
      {"x/y.z_w", "dag-bundle-x/y.z_w", "dag-bundle-x_y_z_w"},
      {"0123456789012345678901234567890123456789TAIL", "dag-bundle-0123456789012345678901234567890123456789",
       "dag-bundle-0123456789012345678901234567890123456789"},
      // Forty characters, not bytes; letters and digits of any script stay.
      {std::string(45, 'a').replace(0, 2, "\xc3\xa9\xd9\xa3"), "dag-bundle-\xc3\xa9\xd9\xa3" + std::string(38, 'a'),
       "dag-bundle-\xc3\xa9\xd9\xa3" + std::string(38, 'a')},
      {"a b\xe2\x80\x94" "c", "dag-bundle-a b\xe2\x80\x94" "c", "dag-bundle-a_b_c"},
  };
  // file_safe is given the finished title, so the cut to forty characters has already happened. In
  // the long mixed case 45 characters take 47 bytes; the two-byte pair and 38 of the 43 letters
  // "a" remain. The dash in the last case is three bytes but one character, so it becomes a single
  // underscore.
  for (const auto& c : cases) {
    EXPECT_EQ(h::bundle::title_of(c.joined), c.title) << c.joined;
    EXPECT_EQ(h::bundle::file_safe(c.title), c.safe) << c.joined;
  }
}

TEST(Bundle, EmptyBundleCborBytes) {
  t::Spool spool;
  const json object = h::bundle::build(spool.path(), json::array(), "20250101_000000");
  // nlohmann::json keeps members sorted by name, and member order writes them that way: "created"
  // comes first although "type" is shorter. An order by key length would give different bytes.
  auto cbor = qy::mf::cbor::encode(object, qy::mf::cbor::KeyOrder::member);
  ASSERT_TRUE(cbor);
  EXPECT_EQ(*cbor, from_hex("a5"
                            "67" "63726561746564" "6f" "32303235303130315f303030303030"
                            "65" "6e6f646573" "80"
                            "6b" "746f74616c5f6e6f646573" "00"
                            "64" "74797065" "6a" "6461672d62756e646c65"
                            "67" "76657273696f6e" "61" "31"));
}

TEST(Bundle, AgentOnlyThenStoredThreeWaysAndListed) {
  t::Spool spool;
  spool.add({.id = "p1", .title = "First", .description = "one", .keywords = {"k1", "k2"}, .body = "hello",
             .cid = "bafkFIRST"});
  quillory::accounts::Sessions sessions;
  const std::string token = sessions.issue("alice");
  // The request is taken by value because api_bundle wants a reference it may change, which a
  // temporary cannot bind to.
  auto send = [&](qy::http::Request r) { return h::api_bundle(r, &sessions); };

  EXPECT_EQ(send(post("{nope", token)).status, 400);
  EXPECT_EQ(send(post(R"({"pastes":["p1"]})", std::nullopt)).status, 401);
  EXPECT_EQ(send(post(R"({"pastes":["p1"]})", "not-a-token")).status, 401);
  // An empty object without a token answers 401, not the 400 its absent array would earn, so the
  // agent rule is applied before the shape of the body.
  EXPECT_EQ(send(post(R"({})", std::nullopt)).status, 401);
  // A string in place of the array is treated as if the array were missing, even though it names a
  // real paste.
  auto missing = send(post(R"({"pastes":"p1"})", token));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"Missing 'pastes' array","usage":"curl -X POST ... -d '{\"pastes\":[\"id1\",\"id2\"]}'"})");
  // None of the refused requests may add to the index; the one entry is the line spool.add wrote.
  EXPECT_TRUE(quillory::handlers::read_index_entries(spool.path()).size() == 1);

  // Five elements give three nodes. The number 7 is dropped altogether, while the empty string
  // gets no node but still takes part in the name: "p1", "", "nope/x" and "p1" joined by single
  // underscores make "p1__nope/x_p1". The repeated "p1" is kept both times.
  auto r = send(post(R"({"pastes":["p1","","nope/x",7,"p1"]})", token));
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = qy::json::parse(r.body);
  ASSERT_TRUE(answer);
  const std::string stem = (*answer)["id"];
  // The first 15 characters are the UTC stamp, eight digits, an underscore and six digits. The
  // slash of "nope/x" is an underscore here because the stem is a file name.
  ASSERT_EQ(stem.size(), 15 + std::string("_dag-bundle-p1__nope_x_p1").size());
  EXPECT_TRUE(qy::text::parse_utc_stamp(stem.substr(0, 15)).has_value());
  EXPECT_EQ(stem.substr(15), "_dag-bundle-p1__nope_x_p1");

  const std::string cbor = read(spool.path() + "/" + stem + ".cbor");
  const std::string pretty = read(spool.path() + "/" + stem + ".json");
  auto decoded = qy::mf::cbor::decode(qy::mf::as_bytes(cbor));
  ASSERT_TRUE(decoded) << decoded.error();
  // The creation time depends on the clock, so it is taken from the bundle itself; the other
  // fields are compared with fixed values.
  const std::string created = (*decoded)["created"];
  const json node1 = {{"cid", "bafkFIRST"}, {"content", "hello"}, {"description", "one"}, {"id", "p1"},
                      {"keywords", {"k1", "k2"}}, {"timestamp", "20250101_000000"}, {"title", "First"},
                      {"url", "/paste/p1"}, {"witness", ""}};
  // An id with no paste behind it still gets a node, so the count matches what was asked for. Its
  // description is null while its other unknown texts are empty.
  const json node2 = {{"cid", ""}, {"content", ""}, {"description", nullptr}, {"id", "nope/x"},
                      {"keywords", json::array()}, {"timestamp", ""}, {"title", ""},
                      {"url", "/paste/nope/x"}, {"witness", ""}};
  const json want = {{"created", created}, {"nodes", {node1, node2, node1}}, {"total_nodes", 3},
                     {"type", "dag-bundle"}, {"version", "1"}};
  EXPECT_EQ(*decoded, want);
  EXPECT_EQ(qy::json::parse(pretty).value_or(json()), want);
  EXPECT_TRUE(pretty.starts_with("{\n  \"created\": \"" + created + "\",\n  \"nodes\": [\n    {\n      \"cid\"")) << pretty;

  // The witness is the hash of the indented JSON text, whereas cbor_size and the index size below
  // measure the CBOR bytes.
  const std::string witness = qy::crypto::sha256_hex(pretty);
  // The title keeps the slash that the id had to give up. The cid is copied from the answer, so
  // this comparison cannot check it; the prefix below and the text file and index line do.
  const json want_answer = {{"cbor_size", cbor.size()}, {"cid", (*answer)["cid"]}, {"download_url", "/file/" + stem},
                            {"format", "dag-cbor"}, {"id", stem}, {"title", "dag-bundle-p1__nope/x_p1"},
                            {"total_nodes", 3}, {"url", "/paste/" + stem}, {"witness", witness}};
  EXPECT_EQ(*answer, want_answer);
  const std::string cid = (*answer)["cid"];
  EXPECT_TRUE(cid.starts_with("bafkrei")) << cid;

  EXPECT_EQ(read(spool.path() + "/" + stem + ".txt"),
            "--- " + stem + " ---\nTitle: dag-bundle-p1__nope/x_p1\nKeywords: dag-bundle, cbor, graph\nCID: " + cid +
                "\nWitness: " + witness + "\nSize: " + std::to_string(cbor.size()) + "\n\n" + pretty);

  const auto lines = quillory::handlers::read_index_entries(spool.path());
  ASSERT_EQ(lines.size(), 2u);
  // The index is appended to, so entry 0 is still "p1" and the bundle comes second. Its filename
  // names the .cbor file, but uucp_path leads to the .txt file.
  const auto& l = lines[1];
  EXPECT_EQ(l.id, stem);
  EXPECT_EQ(l.title, "dag-bundle-p1__nope/x_p1");
  EXPECT_EQ(l.author, "alice");
  EXPECT_EQ(l.client, "");
  EXPECT_EQ(l.keywords, (std::vector<std::string>{"dag-bundle", "cbor", "graph"}));
  EXPECT_EQ(l.cid, cid);
  EXPECT_EQ(l.witness, witness);
  EXPECT_EQ(l.timestamp, stem.substr(0, 15));
  EXPECT_EQ(l.filename, stem + ".cbor");
  EXPECT_EQ(l.uucp_path, spool.path() + "/" + stem + ".txt");
  EXPECT_EQ(l.description, "DAG-CBOR bundle of 3 pastes: p1__nope/x_p1");
  EXPECT_EQ(l.size, cbor.size());
  EXPECT_FALSE(l.ipfs_cid || l.reply_to || l.root);
  EXPECT_FALSE(l.ngrams.empty());
}

TEST(Bundle, TakenNameGetsSuffixAndFailedWriteIs500) {
  t::Spool spool;
  quillory::accounts::Sessions sessions;
  const std::string token = sessions.issue("alice");
  // Someone else's bundle under every stem the next seconds could give.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> taken;
  // The handler reads the clock itself, a little later than this test. Three stems cover the
  // current second and the two after it, and a .cbor file alone is enough to make a stem count as
  // taken.
  for (int s = 0; s < 3; ++s) {
    const std::string stem = qy::text::utc_stamp(now + std::chrono::seconds(s)) + "_dag-bundle-";
    spool.write_file(stem + ".cbor", "theirs");
    taken.push_back(stem);
  }
  auto r = h::api_bundle(*std::make_unique<qy::http::Request>(post(R"({"pastes":[]})", token)), &sessions);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = (*qy::json::parse(r.body))["id"];
  EXPECT_TRUE(id.ends_with("_dag-bundle-_2")) << id;
  for (const auto& stem : taken) {
    EXPECT_EQ(read(spool.path() + "/" + stem + ".cbor"), "theirs");
    // A text file beside their bundle would mean the name was judged file by file rather than for
    // the whole set.
    EXPECT_FALSE(std::filesystem::exists(spool.path() + "/" + stem + ".txt"));
  }
  EXPECT_TRUE(std::filesystem::exists(spool.path() + "/" + id + ".txt"));

  // The handler looks up the spool anew for this request, while spool.path() still gives the
  // temporary folder. The missing folder must not be created on the way to the error.
  spool.env().set("UUCP_SPOOL", spool.path() + "/gone");
  auto failed = h::api_bundle(*std::make_unique<qy::http::Request>(post(R"({"pastes":[]})", token)), &sessions);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"failed to persist bundle"})");
  EXPECT_FALSE(std::filesystem::exists(spool.path() + "/gone"));
}

}  // namespace
