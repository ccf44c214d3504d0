// Every case of the shared reader vectors, against the test-local records.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/tests/records_fixture.hpp"

namespace qy::json::testing {
namespace {

// If the file cannot be opened, the text stays empty and parse throws, so the test fails instead
// of passing without cases.
nlohmann::json load_cases() {
  std::ifstream in(std::string(QL_VECTORS_DIR) + "/json-reader.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str())["cases"];
}

template <class F>
void run_group(const std::string& group, F read) {
  // Each lambda has its own type and so its own instantiation of this template, which means the
  // file is loaded once per calling test.
  static const nlohmann::json cases = load_cases();
  ASSERT_TRUE(cases.contains(group)) << group;
  // An empty group would otherwise pass without checking anything.
  ASSERT_FALSE(cases[group].empty());
  for (const auto& c : cases[group]) {
    // A case is an array with the input first and the expected outcome second.
    const std::string input = c[0];
    const std::string want = c[1];
    const std::string got = read(input);
    EXPECT_EQ(got, want) << group << " input: " << input;
  }
}

// Drops the value that was read, so the vectors pin acceptance and the exact error text, not field
// contents.
template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
  return r ? "ok" : r.error();
}

TEST(ReaderVectors, PasteJson) {
  run_group("paste_json", [](const std::string& s) { return outcome(paste_record().read(s)); });
}
TEST(ReaderVectors, IndexJson) {
  run_group("index_json", [](const std::string& s) { return outcome(index_record().read(s)); });
}
TEST(ReaderVectors, PasteForm) {
  run_group("paste_form",
            [](const std::string& s) { return outcome(paste_record().read_query(s)); });
}
TEST(ReaderVectors, BrowseQuery) {
  run_group("browse_query",
            [](const std::string& s) { return outcome(browse_record().read_query(s)); });
}

}  // namespace
}  // namespace qy::json::testing
