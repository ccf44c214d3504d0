/*
 * Checks archive_name_title against a fixed table of paths. Endings match by letter case, so
 * "data.TAR.GZ" stays whole, and a trailing slash does not hide one: "docs/notes.zip/" gives
 * "notes", though "/" alone stays "/".
 */
#include <gtest/gtest.h>

#include "server/model/archive_names.hpp"

namespace quillory::handlers {
namespace {

TEST(ArchiveNameTitle, Table) {
  struct Case {
    const char* name;
    const char* title;
  } cases[] = {
      {"backups/site.tar.gz", "site"},
      {"a.tar.gz.tgz", "a.tar"},
      {"x.zip.", "x.zip"},
      {".tar.gz", ""},
      {"data.TAR.GZ", "data.TAR.GZ"},
      {"dir/", "dir"},
      {"dir/.", "dir"},
      {"docs/notes.zip/", "notes"},
      {"", ""},
      {"/", "/"},
      {".", ""},
      {"a/..", "a/"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(archive_name_title(c.name), c.title) << c.name;
}

}  // namespace
}  // namespace quillory::handlers
