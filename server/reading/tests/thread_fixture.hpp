// A small spool for the thread, similar-pastes and fronts tests: paste
// files and index lines in a temporary directory, UUCP_SPOOL pointing at
// it, and requests run through the unit's own route rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "lib/fs/fs.hpp"
#include "lib/http/router.hpp"
#include "server/core/routes.hpp"
#include "server/core/state.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"
#include "server/reading/threads.hpp"
#include "tests/support/support.hpp"

namespace reading_test {

struct Post {
  std::string id;
  std::string timestamp;
  std::optional<std::string> reply_to = std::nullopt;
  std::string content = "";
  std::string title = "";
  std::optional<std::string> description = std::nullopt;
  std::vector<std::string> keywords = {};
  std::string header_reply = "";  // a Reply-To line in the paste file only
  std::optional<std::string> root = std::nullopt;
};

class Spool {
 public:
  Spool() {
    env_.set("UUCP_SPOOL", dir_.path().string());
    env_.unset("BASE_PATH");
  }
  // The thread-root cache is written behind the answer: let it finish
  // before the folder goes, or it leaves its temporary file behind.
  ~Spool() { quillory::handlers::wait_for_thread_cache_writes(); }
  std::string path() const { return dir_.path().string(); }
  qy::testing::ScopedEnv& env() { return env_; }

  // Writes the paste file (unless no_file) and appends its index line.
  quillory::model::PasteIndex add(const Post& p, bool no_file = false) {
    quillory::model::PasteIndex r;
    r.id = p.id;
    r.title = p.title.empty() ? "title " + p.id : p.title;
    if (p.title == "-") r.title.clear();
    r.description = p.description;
    r.keywords = p.keywords;
    r.timestamp = p.timestamp;
    r.reply_to = p.reply_to;
    r.root = p.root;
    r.size = p.content.size();
    r.uucp_path = path() + "/" + p.id + ".txt";
    if (!no_file) {
      quillory::handlers::PasteFileFields f;
      f.id = p.id;
      f.title = r.title;
      f.reply_to = p.header_reply;
      f.content = p.content;
      f.sheaf_header = "Sheaf: 0";
      EXPECT_TRUE(qy::fs::write_atomic(r.uucp_path, quillory::handlers::render_paste_file(f)));
    }
    EXPECT_TRUE(quillory::handlers::append_index_record(path(), r));
    return r;
  }

  bool exists(const std::string& rel) const {
    return std::filesystem::exists(dir_.path() / rel);
  }

 private:
  qy::testing::TempDir dir_{"quillory-threads"};
  qy::testing::ScopedEnv env_;
};

// This unit's rows on a router of their own.
inline const qy::http::Router& thread_router() {
  static const qy::http::Router router = [] {
    quillory::core::RouteSink sink(std::make_shared<const quillory::core::State>());
    quillory::handlers::register_thread_routes(sink);
    qy::http::Router r;
    EXPECT_TRUE(sink.mount(r));
    return r;
  }();
  return router;
}

inline qy::http::Response get(const std::string& target) {
  qy::http::Request req;
  req.method = "GET";
  req.set_target(target);
  return thread_router().handle(req);
}

}  // namespace reading_test
