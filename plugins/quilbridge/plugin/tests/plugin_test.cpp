// libquilbridge.so as a host drives it: through dlsym only.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/plugin_lib.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::testing::YebPlugin;

// What fn wrote to standard error.
template <class F>
std::string stderr_of(F&& fn) {
  // The output goes to a file, not a pipe, so fn can write any amount without blocking for want of
  // a reader.
  qy::testing::TempDir dir;
  const std::string path = (dir.path() / "err").string();
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Descriptor 2 itself is swapped, so text written inside the loaded library is caught whichever
  // stream it uses. The duplicate keeps the real standard error so that it can be put back
  // afterwards.
  int saved = ::dup(2);
  ::dup2(file, 2);
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  return qy::testing::slurp(path);
}

TEST(QuilbridgePlugin, Identity) {
  YebPlugin p(QUILBRIDGE_SO);
  ASSERT_TRUE(p.loaded()) << p.error();
  EXPECT_EQ(p.static_text("yeb_plugin_name"), "quilbridge");
  EXPECT_EQ(p.static_text("yeb_plugin_version"), "0.1.0");
  EXPECT_EQ(p.static_text("yeb_plugin_description"),
            "pastebin — the application as a plugin: status, plugin inventory, mount configuration produced from yeb "
            "manifests, composition");
  auto name = p.sym<yeb_plugin_identity_fn>("yeb_plugin_name");
  // Both sides are const char*, so this compares addresses, not characters.
  EXPECT_EQ(name(), name());  // the same constant text every time
  // Null is a valid argument to both release functions and does nothing; the test passes this step
  // by surviving it.
  p.sym<yeb_plugin_free_string_fn>("yeb_plugin_free_string")(nullptr);
  p.sym<yeb_plugin_destroy_fn>("yeb_plugin_destroy")(nullptr);
}

TEST(QuilbridgePlugin, InitAcceptsOrRefusesWithOneLine) {
  YebPlugin p(QUILBRIDGE_SO);
  ASSERT_TRUE(p.loaded()) << p.error();
  auto init = p.sym<yeb_plugin_init_fn>("yeb_plugin_init");
  auto destroy = p.sym<yeb_plugin_destroy_fn>("yeb_plugin_destroy");
  struct Case {
    const char* config;
    const char* line;  // nullptr: a handle and nothing written
  };
  // Blank text counts as no configuration, unknown keys are ignored and a null value leaves its
  // field unset. With two bad fields the line names base, although compiler comes first in the
  // text. In the last case the text is 11 bytes long, but the error says column 13: the invalid
  // byte is replaced by the three-byte U+FFFD before parsing, and the column counts the replaced
  // text.
  const Case cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {" \n \r\n", nullptr},
      {"{}", nullptr},
      {R"({"base":null})", nullptr},
      {R"({"other":1})", nullptr},
      {"[]", "quilbridge: init refused: config is not an object\n"},
      {"null", "quilbridge: init refused: config is not an object\n"},
      {"{", "quilbridge: init refused: config is not JSON: EOF while parsing an object at line 1 column 1\n"},
      {R"({"mounts":["a"]})", "quilbridge: init refused: config mounts must be a string, got [\"a\"]\n"},
      {R"({"compiler":1,"base":true})", "quilbridge: init refused: config base must be a string, got true\n"},
      {"{\"base\":\"\xff\"", "quilbridge: init refused: config is not JSON: EOF while parsing an object at line 1 column 13\n"},
  };
  for (const auto& c : cases) {
    // A non-null start value means that a null seen after the call can only have come from init.
    void* h = reinterpret_cast<void*>(1);
    std::string err = stderr_of([&] { h = init(c.config); });
    if (c.line) {
      EXPECT_EQ(h, nullptr) << (c.config ? c.config : "NULL");
      EXPECT_EQ(err, c.line);
    } else {
      EXPECT_NE(h, nullptr) << (c.config ? c.config : "NULL");
      EXPECT_EQ(err, "");
    }
    // Refused cases pass null here, which destroy accepts, so both outcomes share one path.
    destroy(h);
  }
}

TEST(QuilbridgePlugin, MethodsAndTheNullHandle) {
  YebPlugin p(QUILBRIDGE_SO);
  ASSERT_TRUE(p.loaded()) << p.error();
  auto invoke = p.sym<yeb_plugin_invoke_fn>("yeb_plugin_invoke");
  auto free_string = p.sym<yeb_plugin_free_string_fn>("yeb_plugin_free_string");
  auto call = [&](void* h, const char* m, const char* a) {
    // The answer belongs to the caller and must go back through the library's own free_string. It
    // is copied into out first, because s is dead after that call.
    char* s = invoke(h, m, a);
    EXPECT_NE(s, nullptr);
    std::string out = s ? s : "(null)";
    free_string(s);
    return out;
  };
  const std::string unknown_tail = " (known: pastebin_status, pastebin_plugins, pastebin_config, pastebin_compose)";
  // The handle is checked before the method: a known name and a null name get the same refusal.
  EXPECT_EQ(call(nullptr, "pastebin_status", "{}"),
            R"({"error":"no handle: yeb_plugin_init refused this plugin's config","ok":false})");
  EXPECT_EQ(call(nullptr, nullptr, nullptr),
            R"({"error":"no handle: yeb_plugin_init refused this plugin's config","ok":false})");
  struct Case {
    const char* method;
    const char* args;
    std::string answer;
  };
  // Names match exactly, so a capital letter or a leading space makes a command unknown. A null
  // method reads as an empty name. The byte 0xFF comes back as U+FFFD and the quote is escaped,
  // which keeps the answer valid JSON.
  const Case cases[] = {
      {"Pastebin_status", "", R"({"error":"unknown command: Pastebin_status)" + unknown_tail + R"(","ok":false})"},
      {" pastebin_status", "", R"({"error":"unknown command:  pastebin_status)" + unknown_tail + R"(","ok":false})"},
      {nullptr, nullptr, R"({"error":"unknown command: )" + unknown_tail + R"(","ok":false})"},
      {"a\xff\"b", "", R"({"error":"unknown command: a)" "\xEF\xBF\xBD" R"(\"b)" + unknown_tail + R"(","ok":false})"},
      {"pastebin_compose", "", R"({"error":"pastebin_compose needs a composition: pass the text, or JSON {\"source\": \"protocol = \\\"composition/1\\\"…\"} or {\"paste_id\": \"…\"}","ok":false})"},
      {"pastebin_config", "tiles",
       R"({"error":"pastebin_config: options must be JSON, e.g. {\"write\": true} or {\"write\": \"/dir\", \"force\": true}; got \"tiles\"","ok":false})"},
  };
  for (const auto& c : cases) {
    auto a = p.call(c.method, c.args);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, c.answer);
  }
  // A whole answer: keys sorted at every level, compact.
  qy::testing::TempDir dir;
  // An empty but readable registry gives a successful answer with nothing generated; "write" is
  // null because the options did not ask for writing.
  qy::testing::put(dir.path() / "r.json", "[]");
  const std::string config = R"({"registry":")" + (dir.path() / "r.json").string() + R"("})";
  EXPECT_EQ(p.call("pastebin_config", "{}", config.c_str()),
            R"({"count":0,"generated":[],"ok":true,"registry":")" + (dir.path() / "r.json").string() +
                R"(","skipped":[],"write":null})");
  // One NUL ends every answer: the text is exactly strlen long.
  void* h = p.sym<yeb_plugin_init_fn>("yeb_plugin_init")("{}");
  char* s = invoke(h, "nope", "");
  const std::size_t n = std::strlen(s);
  EXPECT_EQ(s[n], '\0');
  EXPECT_EQ(s[n - 1], '}');
  free_string(s);
  p.sym<yeb_plugin_destroy_fn>("yeb_plugin_destroy")(h);
}

TEST(QuilbridgePlugin, ExportsSevenSymbolsAndLinksNoTlsOrCurl) {
  qy::testing::TempDir dir;
  const std::string out = (dir.path() / "o").string();
  // The uppercase letters that awk keeps are nm's types for global and weak symbols. Names that
  // start with an underscore, mangled C++ names among them, are left out of the comparison. The
  // pipeline's exit status is that of sort, so a failing nm shows up as a text mismatch below.
  ASSERT_EQ(std::system(("nm -D --defined-only " + std::string(QUILBRIDGE_SO) +
                         " | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | grep -v '^_' | sort > " + out)
                            .c_str()),
            0);
  EXPECT_EQ(qy::testing::slurp(out),
            "yeb_plugin_description\nyeb_plugin_destroy\nyeb_plugin_free_string\nyeb_plugin_init\nyeb_plugin_invoke\n"
            "yeb_plugin_name\nyeb_plugin_version\n");
  ASSERT_EQ(std::system(("readelf -d " + std::string(QUILBRIDGE_SO) + " > " + out).c_str()), 0);
  const std::string needed = qy::testing::slurp(out);
  // This proves that the dump holds a dependency list; on an empty dump the absence checks below
  // would pass without testing anything.
  EXPECT_NE(needed.find("NEEDED"), std::string::npos);
  for (const char* lib : {"libcurl", "libssl", "libcrypto", "libre2", "libspdlog", "libboost"})
    EXPECT_EQ(needed.find(lib), std::string::npos) << lib;
}

}  // namespace
