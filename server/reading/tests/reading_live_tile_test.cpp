/*
 * Runs render_paste_live_tile against a hand-built mount table and a stub caller, so what comes
 * back depends on the stub's answer and no provider is started. Each test writes a mount document
 * as compact text and passes it as the paste body, next to the credentials, the table and a flag
 * that opens session-gated mounts. The stub keeps the last request and a call count, which tells a
 * tile refused before the call from one whose answer was dropped after it. Both end as an empty
 * string, so the returned text alone can't show the difference.
 */
#include <gtest/gtest.h>

#include <memory>

#include "server/reading/live_tile.hpp"
#include "server/tiles/mount_doc.hpp"
#include "server/tiles/mount_table.hpp"

namespace tmo = quillory::tile_mount;

namespace {

// Auth and forwarding keep their defaults here; a test that needs them sets them on the returned
// copy before building its table.
tmo::MountDoc doc_named(std::string name, tmo::Provider provider = {}) {
  tmo::MountDoc d;
  d.name = std::move(name);
  d.title = "Demo";
  d.version = "1";
  d.provider = std::move(provider);
  return d;
}

std::shared_ptr<tmo::MountTable> table_with(std::vector<tmo::Mount> mounts) {
  auto t = std::make_shared<tmo::MountTable>();
  t->mounts = std::move(mounts);
  return t;
}

// A caller that answers by the mount's name and remembers the request.
struct Stub {
  tmo::TileResponse answer;
  std::optional<tmo::TileRequest> seen;
  int calls = 0;
  tmo::MountCaller caller() {
    // The lambda holds a pointer to this Stub, so the Stub must outlive the caller made from it.
    return [this](const tmo::MountTable&, const tmo::Mount& m, tmo::TileRequest r) -> tmo::Result<tmo::TileResponse> {
      ++calls;
      seen = r;
      // The count and the request are stored before this refusal, so a refused call still shows up
      // in both.
      if (m.doc.name == "broken") return std::unexpected("refused");
      return answer;
    };
  }
};

TEST(ReadingLiveTile, AnswersByContentType) {
  struct Case {
    std::uint16_t status;
    std::string type;
    std::string body;
    std::optional<std::string> b64;
    // The alt text in the image case is the mount's name "demo", not its title "Demo". An image
    // needs the base64 field: "QUJD" goes into the data URI unchanged, while a plain body gives
    // nothing.
    std::string expected;
  } cases[] = {
      {200, "text/html; charset=utf-8", "<b>hi</b>", std::nullopt,
       "<div class=\"paste-live-tile\" style=\"margin:10px 0;border:1px solid #1d2740\"><b>hi</b></div>"},
      {404, "text/html; charset=utf-8", "<b>hi</b>", std::nullopt, ""},
      {200, "application/json", "{}", std::nullopt, ""},
      {200, "image/png", "", std::string("QUJD"),
       "<img alt=\"demo\" style=\"max-width:100%;border:1px solid #1d2740\" src=\"data:image/png;base64,QUJD\">"},
      {200, "image/png", "raw", std::nullopt, ""},
      {200, "image/svg+xml", "<svg/>", std::nullopt, "<div class=\"paste-live-tile\" style=\"margin:10px 0\"><svg/></div>"},
      {200, "text/", "x", std::nullopt, ""},
  };
  auto table = table_with({tmo::Mount{doc_named("demo"), "bcid", {}, std::nullopt}});
  std::string body = tmo::write_mount_doc_compact(doc_named("demo"));
  for (const auto& c : cases) {
    Stub stub;
    stub.answer.status = c.status;
    stub.answer.content_type = c.type;
    stub.answer.body = c.body;
    stub.answer.body_base64 = c.b64;
    EXPECT_EQ(tmo::render_paste_live_tile(body, {}, table, false, stub.caller()), c.expected) << c.type;
    // The stub is new for each case, so this proves a call was made even where the output is
    // empty: the 404 and the JSON answer are dropped after the call.
    ASSERT_TRUE(stub.seen);
    EXPECT_EQ(stub.seen->method, "GET");
    EXPECT_EQ(stub.seen->path, "");
  }
}

TEST(ReadingLiveTile, GatesAndCredentials) {
  tmo::Provider cdylib{tmo::CdylibProvider{"/x.so", std::nullopt}};
  tmo::Provider http{tmo::HttpProvider{"http://127.0.0.1:1", 3000}};
  auto gated = doc_named("locked", cdylib);
  gated.auth = "session";
  auto open_http = doc_named("web", http);
  open_http.auth = "session";
  open_http.forward_auth = true;
  auto table = table_with({tmo::Mount{gated, "c1", {}, std::nullopt}, tmo::Mount{open_http, "c2", {}, std::nullopt},
                           tmo::Mount{doc_named("failed"), "c3", {}, std::string("load error")},
                           tmo::Mount{doc_named("broken"), "c4", {}, std::nullopt}});
  std::map<std::string, std::string> creds = {{"cookie", "jolv_session=abc"}};
  Stub stub;
  stub.answer = tmo::TileResponse::html("ok");
  auto body = [](const tmo::MountDoc& d) { return tmo::write_mount_doc_compact(d); };

  // With the flag false the gated mount must be stopped before the caller runs, hence the count of
  // 0.
  EXPECT_EQ(tmo::render_paste_live_tile(body(gated), creds, table, false, stub.caller()), "");
  EXPECT_EQ(stub.calls, 0);
  EXPECT_NE(tmo::render_paste_live_tile(body(gated), creds, table, true, stub.caller()), "");
  // This document doesn't set forward_auth, so the cookie stays behind even when the viewer may
  // see the tile.
  EXPECT_TRUE(stub.seen->forward_headers.empty());
  // An http mount with the same auth is called for everyone, credentials
  // forwarded as its document asks.
  EXPECT_NE(tmo::render_paste_live_tile(body(open_http), creds, table, false, stub.caller()), "");
  EXPECT_EQ(stub.seen->forward_headers, creds);
  // None of the next three reaches the caller: one mount has a load error, one isn't in the table,
  // and one body is no mount document.
  int before = stub.calls;
  EXPECT_EQ(tmo::render_paste_live_tile(body(doc_named("failed")), creds, table, true, stub.caller()), "");
  EXPECT_EQ(tmo::render_paste_live_tile(body(doc_named("absent")), creds, table, true, stub.caller()), "");
  EXPECT_EQ(tmo::render_paste_live_tile("plain text", creds, table, true, stub.caller()), "");
  EXPECT_EQ(stub.calls, before);
  // Stands after the count check because this one does reach the caller; its error becomes an
  // empty string.
  EXPECT_EQ(tmo::render_paste_live_tile(body(doc_named("broken")), creds, table, true, stub.caller()), "");
}

TEST(ReadingLiveTile, NestedTilesComposed) {
  auto table = table_with({tmo::Mount{doc_named("outer"), "c1", {}, std::nullopt}});
  Stub stub;
  stub.answer = tmo::TileResponse::html("<p>top</p><jolv-tile name=\"missing\"></jolv-tile>");
  std::string out = tmo::render_paste_live_tile(tmo::write_mount_doc_compact(doc_named("outer")), {}, table, false, stub.caller());
  EXPECT_NE(out.find("<p>top</p>"), std::string::npos) << out;
  // A nested tile that can't be found leaves a message in its place and the rest of the outer tile
  // stands.
  EXPECT_NE(out.find("nested tile 'missing' failed: no such mount"), std::string::npos) << out;
  EXPECT_EQ(out.find("<jolv-tile"), std::string::npos) << out;
}

}  // namespace
